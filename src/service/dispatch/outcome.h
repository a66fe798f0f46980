// How the serving of one stream ended.
#pragma once

#include <optional>
#include <string>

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

  bool is_served() const { return kind == Kind::served || kind == Kind::gone; }
  // It failed on a seat that the daemon could not give or keep.
  bool is_busy() const;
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
