// Finding the node that hosts an endpoint, when the broker's own list does not settle it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/peer/instance.h"
#include "core/peer/one_of.h"
#include "link/ipc/broker_client.h"

namespace kiv::attach {

struct OwnerKinds {
  struct NotFound {};
  struct ThisNode {};
  struct Dialled {
    std::string label;
    std::uint64_t conn_id = 0;
  };
  struct Unreachable {
    std::string label;
    std::string error;
  };
  // As for an address that fits several nodes.
  struct Refused {
    std::string text;
  };

  using Variant = std::variant<NotFound, ThisNode, Dialled, Unreachable, Refused>;
};
using Owner = peer::OneOf<OwnerKinds>;

// A target is an address as the user gave it.
struct OwnerResolver {
  std::function<Owner(ipc::BrokerClient& broker, std::string_view target)> dial;
  // The target's row, when exactly one other node advertises it. It dials nobody.
  std::function<std::optional<peer::Instance>(std::string_view target)> visible_instance;
};

// It goes by the registries of the subnets. The home must outlive it.
OwnerResolver owner_resolver(const Home& home);

}  // namespace kiv::attach
