// Makes a test's node a member of subnets.
#pragma once

#include <optional>
#include <string_view>

#include "base/os/testing/results.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust::testing {

// Creates the subnet on this node, and gives its record with the seeds.
inline SubnetRecord hold_subnet(const Home& home, std::string_view name,
                                std::optional<Mode> mode = std::nullopt) {
  return os::testing::must(SubnetStore::update(home, [&](SubnetStore& store) {
    return store.create_subnet(SubnetName::parse(name).value(), mode, os::system_clock());
  }));
}

}  // namespace kiv::trust::testing
