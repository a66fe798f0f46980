#include "app/attach/owner.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text/result.h"
#include "core/protocol/address.h"
#include "service/remote/dial.h"
#include "service/remote/resolve.h"

namespace kiv::attach {
namespace {

bool names_this_node(const Home& home, std::string_view target) {
  const auto address = protocol::Address::parse(target);
  return address && remote::names_this_node(home, *address);
}

Owner dial_owner(const Home& home, ipc::BrokerClient& broker, std::string_view node,
                 std::string label) {
  const auto dialed = remote::dial_node(home, broker, node);
  if (!dialed && dialed.error().kind == ErrorKind::not_found) {
    return Owner::Unreachable{std::move(label), dialed.error().text};
  }
  // Any other failure of the dial is the node not answering; how this node's daemon timed it
  // out tells the user nothing.
  if (!dialed) {
    std::string why = fmt::format("{} did not answer", label);
    return Owner::Unreachable{std::move(label), std::move(why)};
  }
  return Owner::Dialled{std::move(label), dialed->conn_id};
}

// A node that has been away for a while has no live rows in the registries, but this node's own
// records still say where the endpoint is, as they do for a send.
Owner dial_recorded_owner(const Home& home, ipc::BrokerClient& broker, std::string_view target) {
  const auto address = protocol::Address::parse(target);
  if (!address) return Owner::NotFound{};
  const auto node = remote::route_owner(home, *address);
  if (!node) return Owner::NotFound{};
  return dial_owner(home, broker, *node, remote::node_shown_name(home, *node));
}

Owner resolve_and_dial_owner(const Home& home, ipc::BrokerClient& broker, std::string_view target) {
  const remote::OwnerResult owner = remote::resolve_owner(home, target);
  if (owner) return dial_owner(home, broker, owner->instance.node, owner->label);
  const auto& [miss, text] = owner.error();
  if (miss == remote::Miss::ambiguous) return Owner::Refused{text};
  if (miss == remote::Miss::failed) return Owner::Unreachable{"?", text};
  if (miss == remote::Miss::local || names_this_node(home, target)) return Owner::ThisNode{};
  return dial_recorded_owner(home, broker, target);
}

std::optional<peer::Instance> resolve_visible_owner_instance(const Home& home,
                                                             std::string_view target) {
  const remote::OwnerResult owner = remote::resolve_owner(home, target);
  return owner ? std::optional(owner->instance) : std::nullopt;
}

}  // namespace

OwnerResolver owner_resolver(const Home& home) {
  return {.dial = std::bind_front(resolve_and_dial_owner, std::cref(home)),
          .visible_instance = std::bind_front(resolve_visible_owner_instance, std::cref(home))};
}

}  // namespace kiv::attach
