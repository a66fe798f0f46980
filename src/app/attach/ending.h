// How an attachment ends, and what the user is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::attach {

inline constexpr std::chrono::seconds reconnect_bound{30};

struct PumpEnd {
  enum class Kind {
    exited,
    detached,
    displaced,
    no_output,
    no_live_session,
    refused,     // The session's node said why, in `by`.
    controlled,  // Another holds the controls: `by` names them as the user should read it.
    // These two are final only when reconnecting has failed.
    daemon_dropped,
    severed,
    daemon_down,  // It has, and this node's daemon is why.
  };

  Kind kind = Kind::detached;
  std::optional<std::int32_t> code;  // Of the program that exited.
  std::string by;                    // Who took over or holds the controls, or why refused.

  bool may_reconnect() const { return kind == Kind::daemon_dropped || kind == Kind::severed; }
  bool operator==(const PumpEnd&) const = default;
};

// Without its brackets. `remote` is the label of the session's node, unless that is this one.
// `waited` is how long reconnecting was tried, for an end that it could not undo.
std::string closing_line(const PumpEnd& end, std::string_view target,
                         const std::optional<std::string>& remote,
                         std::chrono::seconds waited = reconnect_bound);

// What to do about a session whose controls `holder` has, whether that was known before attaching
// or the session's node said so. `address` reaches the session from here.
std::string controlled_by(std::string_view target, std::string_view holder,
                          std::string_view address);

}  // namespace kiv::attach
