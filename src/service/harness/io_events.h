// Reading an endpoint's I/O events piece by piece, each time from where the last poll ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"
#include "core/mail/io_log.h"

namespace kiv::harness {

struct IoPoll {
  std::uint64_t cursor = 0;  // What the next poll continues after.
  bool seeded = false;       // This poll only set the session's cursor.
  bool more = false;         // The limit held events back.
  std::vector<mail::IoLogRow> events;
};

// For a caller that carries its own cursor.
IoPoll poll_io_after(const Home& home, const PerchName& id, std::uint64_t after,
                     std::optional<std::uint64_t> limit);

// With a cursor that is kept for the session. Its first poll sees nothing of the past.
IoPoll poll_io_for_session(const Home& home, const PerchName& id, const SessionKey& session,
                           std::optional<std::uint64_t> limit);

// As adapters read it, and as people do: a line for each event.
json::Value to_json(const IoPoll& poll);
std::string to_lines(const IoPoll& poll);

}  // namespace kiv::harness
