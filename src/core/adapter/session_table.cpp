/*
 * Lists the roles a session declares and works out the time limit for one run of a role.
 */
#include "core/adapter/session_table.h"

#include <algorithm>

namespace kiv::adapter {

std::vector<NamedRole> Session::roles() const {
  std::vector<NamedRole> declared;
  const auto add = [&](std::string_view name, const std::optional<SessionRole>& role) {
    if (role) declared.push_back({name, *role});
  };
  add("self", self);
  add("resume", resume);
  add("psyche_init", psyche_init);
  add("psyche_resume", psyche_resume);
  add("echo_commune", echo_commune);
  add("signoff", signoff);
  add("notif", notif);
  return declared;
}

std::chrono::seconds invocation_budget(const SessionRole* role) {
  const auto declared = role ? role->invocation_budget_secs : std::nullopt;
  // The cap comes after the default: nothing declared gives 90 seconds, 120 stays 120, and 1000
  // becomes 300. A declared 0 stays 0.
  return std::chrono::seconds(
      std::min(declared.value_or(default_invocation_budget_secs), max_invocation_budget_secs));
}

}  // namespace kiv::adapter
