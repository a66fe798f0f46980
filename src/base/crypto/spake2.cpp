/*
 * Runs one side of the exchange. The constructor turns the password and the entropy into scalars
 * and prepares the message to send; finish() takes the peer's message, removes the peer's mask and
 * hashes the shared point together with everything both sides saw. Finishing changes nothing in
 * the object. The two sides reach the same key only if their passwords and identities agree.
 */
#include "base/crypto/spake2.h"

#include <stdexcept>

#include <sodium.h>

#include "base/crypto/hash.h"
#include "base/crypto/libraries.h"

namespace kiv::crypto {
namespace {

using Side = Spake2::Side;

// The points M and N that RFC 9382 gives for edwards25519. Nobody knows their logarithms.
constexpr const char* point_m =
    "\xd0\x48\x03\x2c\x6e\xa0\xb6\xd6\x97\xdd\xc2\xe8\x6b\xda\x85\xa3"
    "\x3a\xda\xc9\x20\xf1\xbf\x18\xe1\xb0\xc6\xd1\x66\xa5\xce\xcd\xaf";
constexpr const char* point_n =
    "\xd3\xbf\xb5\x18\xf4\x4f\x34\x30\xf2\x9d\x0c\x92\xaf\x50\x38\x65"
    "\xa1\xed\x32\x81\xdc\x69\xb3\x5d\xd8\x68\xba\x85\xf8\x86\xc4\xab";

// For operations on our own values, which fail only on a scalar of zero.
void expect_ok(int status) {
  if (status != 0) throw std::logic_error("SPAKE2 drew a degenerate scalar");
}

// Reducing 64 bytes, far more than the group order needs, leaves the scalar practically uniform.
Secret<32> to_scalar(const ByteArray<64>& uniform) {
  Secret<32> scalar;
  crypto_core_ed25519_scalar_reduce(scalar.data(), uniform.data());
  return scalar;
}

Secret<32> password_to_scalar(ByteView password) {
  Secret<64> digest;
  // SHA-512 gives just the 64 bytes that to_scalar takes.
  crypto_hash_sha512(digest.data(), password.data(), password.size());
  return to_scalar(digest);
}

// What `side` adds to its element to hide it from those without the password.
Secret<32> mask_of(Side side, const ByteArray<32>& password_scalar) {
  Secret<32> mask;
  // Without clamping, the point is multiplied by exactly the reduced scalar.
  expect_ok(crypto_scalarmult_ed25519_noclamp(
      mask.data(), password_scalar.data(), ByteView(side == Side::a ? point_m : point_n).data()));
  return mask;
}

}  // namespace

Spake2::Spake2(Side side, const Terms& terms, const Secret<64>& entropy) : side_(side) {
  start_sodium();
  // Each identity is hashed by itself first, so that "ab" with "c" and "a" with "bc" do not run
  // together into the same input.
  identities_ = Sha256().update(sha256(terms.identity_a)).update(sha256(terms.identity_b)).finish();
  password_scalar_ = password_to_scalar(terms.password);
  secret_scalar_ = to_scalar(entropy);

  Secret<32> bare;
  ByteArray<32> masked;
  // The element before masking: the base point times the secret scalar.
  expect_ok(crypto_scalarmult_ed25519_base_noclamp(bare.data(), secret_scalar_.data()));
  expect_ok(
      crypto_core_ed25519_add(masked.data(), bare.data(), mask_of(side, password_scalar_).data()));
  // 33 bytes: the side as 'A' or 'B', then the masked element.
  message_.assign(1, static_cast<char>(side)).append(ByteView(masked).chars());
}

Result<Secret<32>> Spake2::finish(ByteView peer_message) const {
  const Side peer = side_ == Side::a ? Side::b : Side::a;
  // Comes before the reads by index below, which need all 33 bytes.
  if (peer_message.size() != message_.size())
    return fail(ErrorKind::invalid_data, "invalid length");
  // This also turns away our own message sent back to us.
  if (peer_message[0] != static_cast<std::uint8_t>(peer))
    return fail(ErrorKind::invalid_data, "bad side");

  const std::uint8_t* masked = &peer_message[1];
  Secret<32> bare;
  Secret<32> shared;
  // The order matters: the point is checked, the peer's mask is taken off, and the rest is
  // multiplied by our secret scalar. With equal passwords both sides get the base point times both
  // secret scalars; otherwise the mask does not cancel and the points differ, without an error.
  if (crypto_core_ed25519_is_valid_point(masked) == 0 ||
      crypto_core_ed25519_sub(bare.data(), masked, mask_of(peer, password_scalar_).data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), secret_scalar_.data(), bare.data()) != 0) {
    return fail(ErrorKind::invalid_data, "corrupt message");
  }

  // Every piece has a fixed length, so none needs a prefix.
  const ByteView own_message = message_;
  // Side a's message goes first on both sides, whoever is computing, or the two keys would differ.
  return Secret<32>(Sha256()
                        .update(identities_)
                        .update(side_ == Side::a ? own_message : peer_message)
                        .update(side_ == Side::a ? peer_message : own_message)
                        .update(shared)
                        .update(password_scalar_)
                        .finish());
}

}  // namespace kiv::crypto
