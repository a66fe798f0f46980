#include "service/digest/projection.h"

#include <algorithm>
#include <utility>

#include "base/json/shape.h"
#include "base/text/trim.h"

namespace kiv::digest {
namespace {

// The walk that both forms share: a current turn, open or not, which an entry opens when none is.
class TurnBuilder {
 public:
  explicit TurnBuilder(const ProjectionOptions& options) : options_(options) {}

  void input(const std::string& text, std::optional<std::uint64_t> seq) {
    close();
    current_ = Turn{.input = text, .input_seq = seq};
  }

  void agent(const DigestRecord& record, std::optional<std::uint64_t> seq,
             std::optional<std::string> ts) {
    if (record.text.empty()) return;
    open().entries.emplace_back(AgentEntry{record.text, seq, std::move(ts)});
  }

  void tool(const DigestRecord& record, std::optional<std::uint64_t> seq,
            std::optional<std::string> ts) {
    if (!record.tool) return;
    ToolUse call{record.tool->name,
                 truncate_arg(text::trim(record.tool->arg), options_.arg_truncation)};
    Turn& turn = open();
    if (options_.sprint_collapse && !turn.entries.empty()) {
      if (auto* sprint = std::get_if<ToolSprintEntry>(&turn.entries.back())) {
        sprint->tools.push_back(std::move(call));
        sprint->seq = seq;
        sprint->ts = std::move(ts);
        return;
      }
    }
    turn.entries.emplace_back(ToolSprintEntry{{std::move(call)}, seq, std::move(ts)});
  }

  void context(const ContextRecord& record) {
    open().entries.emplace_back(ContextEntry{record.context_kind, record.body, record.ts});
  }

  // A turn of its own, after which none is open.
  void boundary(const BoundaryItem& item) {
    close();
    turns_.push_back(Turn{.entries = {BoundaryEntry{item.kind, item.ts}}});
  }

  std::vector<Turn> finish() && {
    close();
    return std::move(turns_);
  }

 private:
  Turn& open() {
    if (!current_) current_.emplace();
    return *current_;
  }

  void close() {
    if (current_) turns_.push_back(*std::move(current_));
    current_.reset();
  }

  const ProjectionOptions& options_;
  std::vector<Turn> turns_;
  std::optional<Turn> current_;
};

void mark_in_progress(Turn& turn) {
  turn.partial = true;
  turn.input_seq.reset();
  for (DigestEntry& entry : turn.entries) {
    if (auto* agent = std::get_if<AgentEntry>(&entry)) agent->seq.reset();
    if (auto* sprint = std::get_if<ToolSprintEntry>(&entry)) sprint->seq.reset();
  }
}

bool only_boundaries(const Turn& turn) {
  return !turn.entries.empty() && std::ranges::all_of(turn.entries, [](const DigestEntry& entry) {
    return std::holds_alternative<BoundaryEntry>(entry);
  });
}

}  // namespace

const json::Shape<ContextRecord>& shape_of(json::For<ContextRecord>) {
  static const json::Shape<ContextRecord> shape{
      json::required("context_kind", &ContextRecord::context_kind),
      json::defaulted("body", &ContextRecord::body),
      json::optional("ts", &ContextRecord::ts),
  };
  return shape;
}

std::optional<ContextRecord> parse_context_record(std::string_view line) {
  // Most lines are contract records, which are then read only once. A name with escapes in it
  // may still spell the member.
  if (!line.contains("context_kind") && !line.contains('\\')) return {};
  const auto value = json::parse(line);
  if (!value || !value->if_object() || !value->if_object()->contains("context_kind")) return {};
  auto record = json::read<ContextRecord>(line);
  if (!record) return {};
  return *std::move(record);
}

Digest project(const std::vector<DigestRecord>& records, const ProjectionOptions& options) {
  TurnBuilder builder(options);
  for (const DigestRecord& record : records) {
    switch (record.role) {
      case DigestRole::input: builder.input(record.text, std::nullopt); break;
      case DigestRole::agent: builder.agent(record, std::nullopt, std::nullopt); break;
      case DigestRole::tool: builder.tool(record, std::nullopt, std::nullopt); break;
    }
  }
  std::vector<Turn> turns = std::move(builder).finish();
  if (turns.size() > options.window_turns) {
    turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(options.window_turns));
  }
  return {std::move(turns)};
}

Diagnosed project_lines_diagnosed(const std::vector<std::string>& lines,
                                  const ProjectionOptions& options) {
  std::vector<DigestRecord> records;
  DigestDiagnostics diagnostics;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text::is_blank(lines[i])) continue;
    auto record = record_to_tagged_result(lines[i]);
    if (!record) {
      diagnostics.dropped.push_back({i + 1, lines[i], std::move(record.error())});
      continue;
    }
    records.push_back(*std::move(record));
  }
  diagnostics.parsed = records.size();
  return {project(records, options), std::move(diagnostics)};
}

Digest project_timeline(const std::vector<TimelineItem>& items, const ProjectionOptions& options) {
  TurnBuilder builder(options);
  for (const TimelineItem& item : items) {
    if (const auto* boundary = std::get_if<BoundaryItem>(&item)) {
      builder.boundary(*boundary);
    } else if (const auto* context = std::get_if<ContextRecord>(&item)) {
      builder.context(*context);
    } else {
      const auto& [record, seq] = std::get<RecordItem>(item);
      switch (record.role) {
        case DigestRole::input: builder.input(record.text, seq); break;
        case DigestRole::agent: builder.agent(record, seq, record.ts); break;
        case DigestRole::tool: builder.tool(record, seq, record.ts); break;
      }
    }
  }
  std::vector<Turn> turns = window_input_turns(std::move(builder).finish(), options.window_turns);
  if (!options.idle && !turns.empty()) mark_in_progress(turns.back());
  return {std::move(turns)};
}

std::vector<Turn> window_input_turns(std::vector<Turn> turns, std::size_t n) {
  if (n != keep_all) {
    std::size_t inputs = 0;
    for (std::size_t i = turns.size(); i-- > 0;) {
      if (turns[i].input && ++inputs == n + 1) {
        turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
  }
  const auto first_kept = std::ranges::find_if_not(
      turns, [](const Turn& turn) { return !turn.input && only_boundaries(turn); });
  turns.erase(turns.begin(), first_kept);
  return turns;
}

}  // namespace kiv::digest
