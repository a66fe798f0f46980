// Folds contract records into the turns of a digest. Pure functions: nothing is read or kept.
//
// A turn is one input and what the agent said and which tools it called in reply. The plain form
// takes records alone; the timeline form, which an endpoint's digest uses, takes numbered records
// with context entries and session boundaries merged in, keeps the newest input turns, and marks
// the newest turn partial while the agent is still working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "service/digest/model.h"
#include "service/digest/record.h"

namespace kiv::digest {

// A line of digest.log that notes what was put before the agent.
struct ContextRecord {
  std::string context_kind;
  std::string body;
  std::optional<std::string> ts;

  bool operator==(const ContextRecord&) const = default;
};
const json::Shape<ContextRecord>& shape_of(json::For<ContextRecord>);

// None unless the line is an object with a `context_kind` that reads as a context record.
std::optional<ContextRecord> parse_context_record(std::string_view line);

inline constexpr std::size_t keep_all = std::numeric_limits<std::size_t>::max();

struct ProjectionOptions {
  std::size_t window_turns = 3;  // Turns, or input turns in the timeline form. keep_all keeps all.
  std::size_t arg_truncation = 25;
  bool sprint_collapse = true;  // Consecutive tool calls fold into one sprint.
  bool idle = false;            // Timeline form: the newest turn is complete.
};

struct DroppedLine {
  std::size_t line_no = 0;  // From 1, blank lines included.
  std::string line;
  DropReason reason;
};

struct DigestDiagnostics {
  std::size_t parsed = 0;
  std::vector<DroppedLine> dropped;
};

struct Diagnosed {
  Digest digest;
  DigestDiagnostics diagnostics;
};

struct RecordItem {
  DigestRecord record;
  std::uint64_t seq = 0;
};
struct BoundaryItem {
  std::string kind;
  std::optional<std::string> ts;
};
using TimelineItem = std::variant<RecordItem, ContextRecord, BoundaryItem>;

Digest project(const std::vector<DigestRecord>& records, const ProjectionOptions& options);

// Blank lines are skipped; every other line is a record or a drop with its reason.
Diagnosed project_lines_diagnosed(const std::vector<std::string>& lines,
                                  const ProjectionOptions& options);

Digest project_timeline(const std::vector<TimelineItem>& items, const ProjectionOptions& options);

// The newest `n` turns with an input, every input-less turn after the cut, and no leading turn
// that holds only boundaries.
std::vector<Turn> window_input_turns(std::vector<Turn> turns, std::size_t n);

}  // namespace kiv::digest
