// Relaunches an endpoint's last agent session, as its sessions log records it. What comes of it is
// told in the log and in the status record's `host_error`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/adapter/registry.h"
#include "core/home/home.h"
#include "core/home/info.h"

namespace kiv::live {

// The newest session whose id the agent program reported itself.
std::optional<std::string> latest_harness_session(const Home& home, const PerchName& id);

// A provisional id is ours, and the agent program cannot resume it: the latest that it reported
// takes its place. None, after a line that says so, when the session has to be a fresh one.
std::optional<std::string> session_to_resume(const Home& home, const PerchName& id,
                                             std::string_view wanted);

using Adapters = std::span<const adapter::RegisteredAdapter>;

// The option's record and merged manifest. The error tells the user what to do.
Result<adapter::RegisteredAdapter> find_adapter(const Home& home, Adapters adapters,
                                                std::string_view option);

// For an endpoint that was woken while it was not online.
void resume_woken_endpoint(const Home& home, Adapters adapters, const PerchName& id,
                           const home::InfoJson& info);

// For those that were hosted when the daemon ended, and so are online without a session.
void resume_restart_orphaned_endpoints(const Home& home, Adapters adapters);

}  // namespace kiv::live
