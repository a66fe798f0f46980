// The text of a new invite code. One sealed to subnets can be read only by their members, who learn
// from it which node to redeem it at; one sealed to none is plain hex, redeemed on this node alone.
#pragma once

#include <string>
#include <vector>

#include "core/home/home.h"
#include "core/trust/subnet_store.h"

namespace kiv::remote {

struct MintedCode {
  std::string code;    // As the knock store keeps it.
  std::string handed;  // As it is handed out.
};

// Fails when one of the subnets holds no readable seed, or this node has no key and none can be
// made.
Result<MintedCode> mint_code(const Home& home, const trust::SubnetStore& store,
                             const std::vector<std::string>& subnets);

}  // namespace kiv::remote
