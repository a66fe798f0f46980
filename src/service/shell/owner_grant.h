// The standing consent that lets a shell put its owner to rest. It names the instance (the shell id
// with its owner as qualifier), so that another owner's shell of the same id gains nothing from it.
#pragma once

#include <string_view>

#include "core/home/home.h"
#include "core/trust/grants.h"
#include "service/shell/link_token.h"

namespace kiv::shell {

inline constexpr std::string_view owner_shutdown_capability = "owner-shutdown";

trust::GrantRow owner_shutdown_grant(const ShellRef& shell, std::string_view node_hex);

// Whether this node holds the grant for the instance.
bool may_shut_owner_down(const Home& home, const ShellRef& shell, std::string_view node_hex);

// Removes the instance's grant, if this node has a key and a row. Silent.
void revoke_owner_shutdown(const Home& home, const ShellRef& shell);

}  // namespace kiv::shell
