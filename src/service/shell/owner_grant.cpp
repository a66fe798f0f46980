#include "service/shell/owner_grant.h"

#include "core/trust/node_key.h"

namespace kiv::shell {

trust::GrantRow owner_shutdown_grant(const ShellRef& shell, std::string_view node_hex) {
  return {std::string(owner_shutdown_capability), shell.shell.str(), std::string(node_hex),
          shell.owner.str()};
}

bool may_shut_owner_down(const Home& home, const ShellRef& shell, std::string_view node_hex) {
  return trust::GrantStore::load(home).granted(owner_shutdown_grant(shell, node_hex));
}

void revoke_owner_shutdown(const Home& home, const ShellRef& shell) {
  const auto key = trust::load_existing_node_key(home);
  if (!key) return;
  std::ignore = trust::GrantStore::revoke(home, owner_shutdown_grant(shell, key->node_id().str()));
}

}  // namespace kiv::shell
