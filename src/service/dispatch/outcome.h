// How the serving of one stream ended.
#pragma once

#include <optional>
#include <string>

#include "base/text/result.h"
#include "service/dispatch/family.h"

namespace kiv::dispatch {

struct DispatchOutcome {
  enum class Kind {
    served,
    gone,     // The daemon no longer held the stream. It counts as served, but proves nothing.
    unknown,  // No server applies.
    failed,
  };

  Kind kind = Kind::unknown;
  std::string detail;
  bool busy = false;  // It failed on a seat that the daemon could not give or keep.

  // Busy when the broker's refusal says so.
  static DispatchOutcome failed(const Error& error);

  bool is_served() const { return kind == Kind::served || kind == Kind::gone; }
  bool is_busy() const { return kind == Kind::failed && busy; }
  // Served("…"), Unknown or Failed("…").
  std::string text() const;
};

struct WorkerReport {
  DispatchOutcome outcome;
  std::optional<StreamFamily> family;   // None if it ended before the stream was classified.
  std::optional<std::string> endpoint;  // As the peer named it, for the log.
  bool retired = false;                 // On the server's own connection, terminally.
};

}  // namespace kiv::dispatch
