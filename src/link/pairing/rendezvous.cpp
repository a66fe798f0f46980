/*
 * Derives a rendezvous identity in two stages, first a token from the subnet's name and step, with
 * or without a code, and then an identity from the token. Everything is a pure function of its
 * inputs, so two sides agree without exchanging anything.
 */
#include "link/pairing/rendezvous.h"

#include "base/crypto/hash.h"
#include "base/crypto/password_hash.h"
#include "base/text/binary.h"
#include "link/pairing/totp.h"

namespace kiv::pairing {
namespace {

// Separate labels keep the hashes apart: with a shared one, the coded salt would come from the
// very hash that is the plain token.
constexpr std::string_view token_label = "kiv-core/pair/rendezvous/token";
constexpr std::string_view identity_label = "kiv-core/pair/rendezvous/identity";
constexpr std::string_view coded_salt_label = "kiv-core/pair/rendezvous/coded-salt";

}  // namespace

RendezvousToken rendezvous_token(std::string_view subnet, std::uint64_t step) {
  return crypto::sha256(text::ByteWriter().raw(token_label).field(subnet).u64(step).take());
}

std::array<RendezvousToken, 3> rendezvous_window(std::string_view subnet, std::uint64_t step) {
  return {rendezvous_token(subnet, step_before(step)), rendezvous_token(subnet, step),
          rendezvous_token(subnet, step + 1)};
}

Result<RendezvousToken> coded_rendezvous_token(std::string_view subnet, std::uint64_t step,
                                               std::string_view code) {
  const auto salt =
      crypto::sha256(text::ByteWriter().raw(coded_salt_label).field(subnet).u64(step).take());
  // Argon2id gets the first half of the 32-byte hash, so the conversion to 16 bytes always has its
  // exact size.
  return crypto::argon2id(code, *to_byte_array<16>(ByteView(salt).first(16)));
}

protocol::Identity rendezvous_identity(const RendezvousToken& token) {
  return protocol::Identity::from_seed(
      crypto::Sha256().update(identity_label).update(token).finish());
}

}  // namespace kiv::pairing
