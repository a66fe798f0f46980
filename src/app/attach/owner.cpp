#include "app/attach/owner.h"

#include "core/peer/node_names.h"
#include "core/protocol/address.h"
#include "core/trust/gate.h"
#include "core/trust/host_label.h"

namespace kiv::attach {
namespace {

bool names_this_node(const Home& home, std::string_view target) {
  const auto address = protocol::Address::parse(target);
  if (!address || address->subnet || !address->node) return false;
  const auto own = trust::local_node_hex(home);
  return own && peer::node_qualifier_names(*own, trust::os_hostname(), *address->node);
}

}  // namespace

OwnerResolver owner_resolver(const Home& home) {
  return {
      .dial = [&home](ipc::Brain&, std::string_view target) -> Owner {
        if (names_this_node(home, target)) return Owner::ThisNode{};
        return Owner::NotFound{};
      },
      .visible_instance = [](std::string_view) { return std::nullopt; },
  };
}

}  // namespace kiv::attach
