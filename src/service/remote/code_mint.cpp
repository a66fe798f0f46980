#include "service/remote/code_mint.h"

#include <algorithm>

#include "base/crypto/random.h"
#include "base/text/quote.h"
#include "core/trust/node_key.h"
#include "link/pairing/code_seal.h"

namespace kiv::remote {

Result<MintedCode> mint_code(const Home& home, const trust::SubnetStore& store,
                             const std::vector<std::string>& subnets) {
  if (subnets.empty()) {
    std::string code = crypto::random_hex(16);
    return MintedCode{code, code};
  }
  std::vector<trust::SubnetSeed> seeds;
  for (const std::string& name : subnets) {
    const trust::SubnetRecord* record = store.find(name);
    const auto seed = record ? record->seed_bytes() : std::nullopt;
    if (!seed) {
      return fail(
          "KNOCK_SUBNET_SEED_UNREADABLE: {} holds no readable seed, so a code cannot be "
          "sealed to it",
          text::quote(name));
    }
    seeds.push_back(*seed);
  }
  const auto identity = trust::load_or_create_node_key(home);
  if (!identity) {
    return fail(
        "KNOCK_NO_NODE_IDENTITY: this node has no key, so a sealed code would carry no "
        "route home");
  }
  pairing::SealedCode sealed{.secret = crypto::random_bytes<10>()};
  std::copy_n(identity->public_key().bytes().begin(), 4, sealed.node_short.begin());
  return MintedCode{sealed.secret_hex(), pairing::seal_to_all(seeds, sealed)};
}

}  // namespace kiv::remote
