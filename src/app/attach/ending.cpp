#include "app/attach/ending.h"

#include <utility>

#include <fmt/format.h>

#include "app/attach/establish.h"
#include "base/text/quote.h"

namespace kiv::attach {
namespace {

std::string gave_up(std::string_view reason, std::string_view target, std::chrono::seconds waited) {
  return fmt::format(
      "{0} and reconnecting to '{1}' didn't succeed within {2}s — the session may still be "
      "running. Try `kiv rc {1}` again once the node/daemon is back",
      reason, target, waited.count());
}

}  // namespace

std::string closing_line(const PumpEnd& end, std::string_view target,
                         const std::optional<std::string>& remote, std::chrono::seconds waited) {
  using enum PumpEnd::Kind;
  switch (end.kind) {
    case exited: return fmt::format("session '{}' ended ({})", target, text::quote(end.code));
    case detached: return fmt::format("detached — '{}' still running", target);
    case displaced: return fmt::format("displaced — '{}' was taken over by {}", target, end.by);
    case no_output:
      return fmt::format(
          "no output from '{0}' — the session may be dead or wedged. Detached. Try `kiv endpoint "
          "list` for its state, or `kiv go {0}` to get back to it",
          target);
    case no_live_session:
      if (!remote) return fmt::format("no live session for '{}'", target);
      // An attach from here cannot start it: a start may create a session, which only its own
      // node does.
      return fmt::format(
          "no live session for '{0}' on {1} — it may have ended, or the registry row is stale. "
          "`kiv go {2}` on {1} starts it",
          target, *remote, target.substr(0, target.rfind('@')));
    case refused: return fmt::format("not attached to '{}': {}", target, end.by);
    case controlled: {
      // A bare id reaches the session from here only while this node hosts none of that name.
      const bool is_bare = canonical_wire_id(target) == target;
      const std::string address =
          remote && is_bare ? fmt::format("{}@{}", target, *remote) : std::string(target);
      return controlled_by(target, end.by, address);
    }
    case daemon_dropped: return gave_up("the daemon connection dropped", target, waited);
    case severed: return gave_up("the connection was severed", target, waited);
    case daemon_down:
      return fmt::format(
          "session '{0}' lost — the kiv daemon is down and didn't come back within {1}s. rc won't "
          "auto-start it. Bring it back with `kiv node start`, then `kiv rc {0}`",
          target, waited.count());
  }
  std::unreachable();
}

std::string controlled_by(std::string_view target, std::string_view holder,
                          std::string_view address) {
  return fmt::format(
      "'{0}' is controlled by {1}.\n"
      "  kiv rc {2} --view   to watch read-only\n"
      "  kiv rc {2} --take   to take control (kicks {1})",
      target, holder, address);
}

}  // namespace kiv::attach
