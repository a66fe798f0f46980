// A perch's journal of I/O events, io-events.log: "<sequence number> TAB <JSON>" to a line.
//
// Numbers only grow, so a reader's cursor stays good when the log, past 1250 lines, is cut back to
// its newest 1000. Any number of processes may append and read at once. Readers never fail: an
// unreadable log is empty, and a damaged line is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::mail {

struct IoLogRow {
  std::uint64_t seq = 0;  // Assigned by the log, and no part of the JSON.
  std::uint64_t at_ms = 0;
  std::string kind;
  std::string payload;
  bool truncated = false;
  std::optional<std::uint64_t> digest_seq;
  std::optional<std::string> peer;
  std::optional<std::string> msg_id;
  bool mid = false;

  bool operator==(const IoLogRow&) const = default;
};

const json::Shape<IoLogRow>& shape_of(json::For<IoLogRow>);

struct IoLogRead {
  std::vector<IoLogRow> rows;
  std::uint64_t last_seq = 0;  // The largest in the whole log.
};

namespace iolog {

// Gives the row's number, and creates the perch if need be. A log that is found out of order is
// first renumbered above every number it held.
Result<std::uint64_t> append_at(const home::Perch& perch, const IoLogRow& row);

// The oldest `limit` rows of those numbered above `after`.
IoLogRead read_after_at(const home::Perch& perch, std::uint64_t after,
                        std::size_t limit = SIZE_MAX);

// The rows that bear the newest `count` numbers, oldest first.
std::vector<IoLogRow> read_newest_at(const home::Perch& perch, std::uint64_t count);

// The largest number near the end of the log, or 0. Takes no lock.
std::uint64_t last_seq_at(const home::Perch& perch);

}  // namespace iolog
}  // namespace kiv::mail
