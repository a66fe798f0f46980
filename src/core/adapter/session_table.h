// A manifest's [session]: how the agent program is launched for each of its jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::adapter {

// [session.<role>]. Model, tools and flags all live inside the command.
struct SessionRole {
  std::string command;                             // A template.
  std::optional<std::string> cwd;                  // A template.
  std::optional<std::string> recursion_guard_env;  // Set to 1, so that the child's hooks stop.
  bool detach = false;                             // Kept, and not acted on.
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;  // The placeholders that the adapter relies on.
  std::optional<std::uint64_t> invocation_budget_secs;

  bool operator==(const SessionRole&) const = default;
};

struct NamedRole {
  std::string_view name;
  const SessionRole& role;
};

struct Session {
  // Where the agent drops files for its psyche to pick up.
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;

  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;       // Preferred to `self` when a bring-up resumes.
  std::optional<SessionRole> psyche_init;  // Never launched: declaring it makes agents live.
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  // Those that are declared, in the order above. They borrow from this session.
  std::vector<NamedRole> roles() const;

  bool operator==(const Session&) const = default;
};

inline constexpr std::uint64_t default_invocation_budget_secs = 90;
inline constexpr std::uint64_t max_invocation_budget_secs = 300;

// How long one bounded run of the role may take. Null stands for a run without a role.
std::chrono::seconds invocation_budget(const SessionRole* role);

}  // namespace kiv::adapter
