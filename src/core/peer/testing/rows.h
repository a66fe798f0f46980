#pragma once

#include <cstdint>

#include "core/peer/instance.h"
#include "core/protocol/testing/names.h"

namespace kiv::peer::testing {

using protocol::testing::node_id;

// A row on the node whose key is that digit, 64 times.
inline Instance row(char node, Status status = Status::active, std::uint64_t epoch = 1) {
  return {.node = node_id(node), .status = status, .epoch = epoch};
}

}  // namespace kiv::peer::testing
