// Nettle, which GnuTLS stands on, is called directly: it needs no start, and uses the processor's
// SHA instructions.

#include "base/crypto/hash.h"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include "base/text/encoding.h"

namespace kiv::crypto {
namespace {

// Nettle copies from its input even when there is none, so that must not be a null pointer.
const std::uint8_t* input(ByteView bytes) { return (bytes.empty() ? ByteView("") : bytes).data(); }

// Context must be the type that the functions in `hash` work on, since they take it through
// untyped pointers.
template <class Context, std::size_t N>
ByteArray<N> hmac(const nettle_hash& hash, ByteView key, ByteView message) {
  struct HMAC_CTX(Context) state;
  ByteArray<N> tag;
  HMAC_SET_KEY(&state, &hash, key.size(), input(key));
  // Setting the key fills an outer, an inner and a running state. The message goes into the
  // running one alone, and HMAC_DIGEST then combines it with the outer.
  hmac_update(&state.state, &hash, message.size(), input(message));
  HMAC_DIGEST(&state, &hash, tag.size(), tag.data());
  // The state is derived from the key, so it must not be left on the stack.
  wipe(&state, sizeof state);
  return tag;
}

template <class Context, std::size_t N>
ByteArray<N> digest(const nettle_hash& hash, ByteView bytes) {
  Context state;
  ByteArray<N> digest;
  hash.init(&state);
  hash.update(&state, bytes.size(), input(bytes));
  hash.digest(&state, digest.size(), digest.data());
  return digest;
}

}  // namespace

ByteArray<32> sha256(ByteView bytes) { return Sha256().update(bytes).finish(); }

std::string sha256_hex(ByteView bytes) { return text::hex_encode(sha256(bytes)); }

// The header only declares sha256_ctx, so whatever creates, moves or deletes one is defined here,
// where the type is complete.
Sha256::Sha256() : state_(std::make_unique<sha256_ctx>()) { sha256_init(state_.get()); }
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::~Sha256() {
  // A moved-from object holds no state.
  if (state_) wipe(state_.get(), sizeof *state_);
}

Sha256& Sha256::update(ByteView bytes) {
  sha256_update(state_.get(), bytes.size(), input(bytes));
  return *this;
}

ByteArray<32> Sha256::finish() {
  ByteArray<32> digest;
  // sha256_digest also resets the state, which is why the next update begins a new digest.
  sha256_digest(state_.get(), digest.size(), digest.data());
  return digest;
}

// Copies the contents of the state, not the pointer, so that finishing resets the copy and leaves
// this object as it was.
ByteArray<32> Sha256::digest_so_far() const {
  Sha256 copy;
  *copy.state_ = *state_;
  return copy.finish();
}

ByteArray<32> hmac_sha256(ByteView key, ByteView message) {
  return hmac<sha256_ctx, 32>(nettle_sha256, key, message);
}

ByteArray<20> hmac_sha1(ByteView key, ByteView message) {
  return hmac<sha1_ctx, 20>(nettle_sha1, key, message);
}

ByteArray<20> sha1(ByteView bytes) { return digest<sha1_ctx, 20>(nettle_sha1, bytes); }

ByteArray<16> md5(ByteView bytes) { return digest<md5_ctx, 16>(nettle_md5, bytes); }

Secret<32> hkdf_sha256(ByteView key_material, ByteView info) {
  // The extract step: the salt is the HMAC key here, and the key material is the message.
  const Secret<32> extracted = hmac_sha256(ByteArray<32>(), key_material);
  hmac_sha256_ctx state;
  Secret<32> key;
  hmac_sha256_set_key(&state, extracted.size(), extracted.data());
  // The expand step. The 32 bytes asked for are exactly one SHA-256 output, so one block is
  // enough.
  hkdf_expand(&state, nettle_hmac_sha256.update, nettle_hmac_sha256.digest, SHA256_DIGEST_SIZE,
              info.size(), input(info), key.size(), key.data());
  wipe(&state, sizeof state);
  return key;
}

}  // namespace kiv::crypto
