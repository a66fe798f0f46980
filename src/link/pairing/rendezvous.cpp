#include "link/pairing/rendezvous.h"

#include "base/crypto/hash.h"
#include "base/text/binary.h"
#include "link/pairing/totp.h"

namespace kiv::pairing {
namespace {

constexpr std::string_view token_label = "kiv-core/pair/rendezvous/token";
constexpr std::string_view identity_label = "kiv-core/pair/rendezvous/identity";

}  // namespace

RendezvousToken rendezvous_token(std::string_view subnet, std::uint64_t step) {
  return crypto::sha256(text::ByteWriter().raw(token_label).field(subnet).u64(step).take());
}

std::array<RendezvousToken, 3> rendezvous_window(std::string_view subnet, std::uint64_t step) {
  return {rendezvous_token(subnet, step_before(step)), rendezvous_token(subnet, step),
          rendezvous_token(subnet, step + 1)};
}

protocol::Identity rendezvous_identity(const RendezvousToken& token) {
  return protocol::Identity::from_seed(
      crypto::Sha256().update(identity_label).update(token).finish());
}

}  // namespace kiv::pairing
