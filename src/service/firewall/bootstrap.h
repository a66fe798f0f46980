// The owned admission of the LAN bootstrap port, as its callers see it. The listener's binder path
// and actual port come from the broker; the binder's path is never opened, only hashed into the
// admission's marker, so that each binder owns its own.
//
// Callers `verify` after the listener has started and `is_clean` after it has stopped, and only
// when the answer is not yes run `reconcile` or `cleanup` in a privileged step, which holds an
// exclusive lock for the whole of its work. Nothing here checks privileges: a tool that refuses
// an unprivileged caller says so in the failure text.
#pragma once

#include <cstdint>
#include <string>

#include "base/os/path.h"
#include "service/firewall/tool_run.h"

namespace kiv::firewall::bootstrap {

// Gated by mutation_permitted first, then by an absolute binder and a non-zero port.
Result<> reconcile(const Path& binder, std::uint16_t port, const HostPaths& host = {});
// Reads only, so it answers under the gate too.
Result<bool> verify(const Path& binder, std::uint16_t port, const HostPaths& host = {});
Result<> cleanup(const HostPaths& host = {});
Result<bool> is_clean(const HostPaths& host = {});

// What the operator can do by hand when a change is left undone or unproven.
std::string cleanup_command();

using firewall::mutation_permitted;

}  // namespace kiv::firewall::bootstrap
