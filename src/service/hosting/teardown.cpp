#include "service/hosting/teardown.h"

#include <algorithm>

#include "base/os/process_identity.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "service/hosting/session_probe.h"

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;
using enum TeardownVerdict::Kind;

constexpr os::Duration first_pause = 2ms;
constexpr os::Duration longest_pause = 100ms;

TeardownVerdict nothing_to_end(const Home& home, const PerchName& id) {
  const auto info = home::read_info(home::Perch(home, id));
  return {info && info->is_controllable() ? no_session : not_hosted};
}

TeardownVerdict unconfirmed_verdict(std::optional<os::Pid> pid) {
  const bool is_gone =
      pid && os::process_exists(*pid) != os::Existence::unknown && !os::is_process_alive(*pid);
  return {is_gone ? stale_row : unconfirmed, pid};
}

bool await_removal(const Home& home, SessionProbe probe, const PerchName& id,
                   os::Deadline deadline) {
  for (auto pause = first_pause; !deadline.passed(); pause = std::min(2 * pause, longest_pause)) {
    os::sleep_for(pause);
    if (const auto listed = probe.resolve_session(id)) {
      if (!*listed) return true;
      continue;
    }
    auto fresh = SessionProbe::connect(home);
    if (!fresh) return false;
    probe = *std::move(fresh);
  }
  return false;
}

}  // namespace

TeardownVerdict teardown_hosted_session(const Home& home, const PerchName& id, os::Duration bound) {
  auto probe = SessionProbe::connect(home);
  const auto session = probe ? probe->session_for(id) : std::nullopt;
  if (!session) return nothing_to_end(home, id);
  const bool ended = probe->broker().teardown_session(session->session_id, id) &&
                     await_removal(home, *std::move(probe), id, bound);
  return ended ? TeardownVerdict{confirmed} : unconfirmed_verdict(session->pid);
}

std::string timeout_line(std::string_view verb, std::string_view id, std::optional<os::Pid> pid) {
  return fmt::format(
      "{}_FAIL:{}: the hosted session survived the teardown bound — {} is still running, so the "
      "endpoint was NOT stamped down (a stopped record over a live process is the worse lie). Reap "
      "it out of band: {}",
      verb, id, pid ? fmt::format("root pid {}", *pid) : "the hosted subtree (root pid unknown)",
      pid ? fmt::format("kill -9 -{0} (or `pkill -P {0}`)", *pid)
          : "a scoped kill of that subtree");
}

std::string stale_row_line(std::string_view verb, std::string_view id, os::Pid pid) {
  return fmt::format(
      "{}:{}: the broker still listed a session whose process (root pid {}) was already gone — a "
      "stale row, not a surviving host, so the endpoint was stamped down normally",
      verb, id, pid);
}

}  // namespace kiv::hosting
