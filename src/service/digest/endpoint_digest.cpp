/*
 * Builds the digest of one endpoint, a list of turns, from what its perch and its sessions left on
 * disk. The records come from the transcripts of its latest sessions where its adapter has a
 * digest table, and otherwise from the perch's own log. The context entries of that log are merged
 * in by timestamp either way, and project_timeline makes turns of the result. Each record carries
 * a sequence number, which for transcripts holds the session's ordinal in its upper half, and
 * drop_repeats relies on that.
 */
#include "service/digest/endpoint_digest.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json/names.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/adapter/profiles.h"
#include "core/adapter/template_keys.h"
#include "core/home/info.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"
#include "core/mail/history.h"
#include "service/digest/extract.h"

namespace kiv::digest {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t sessions_read = 5;
// Given afresh to each session's extraction, so five sessions may have 150 seconds between them.
constexpr auto extract_budget = 30s;

// What the digest reads of a perch before it reads the transcripts.
struct PerchView {
  home::Perch perch;
  std::optional<home::InfoJson> info;
  // Empty when the info names no adapter, or names one that does not resolve. Neither is an error:
  // the records then come from the log.
  std::optional<adapter::RegisteredAdapter> adapter;
};

PerchView read_perch(const Home& home, const EndpointId& id) {
  PerchView view{home::Perch(home, id), {}, {}};
  view.info = home::read_info(view.perch);
  if (view.info && view.info->adapter) {
    if (auto resolved = adapter::resolve_option(home, *view.info->adapter)) {
      view.adapter = *std::move(resolved);
    }
  }
  return view;
}

// The pointer reaches into the view, so it is good only while the view lives. Null sends the
// projection to the log, and non-null also proves that view.adapter is set, which
// extracted_records and values_for count on.
const adapter::Digest* digest_table(const PerchView& view) {
  return view.adapter && view.adapter->manifest.digest ? &*view.adapter->manifest.digest : nullptr;
}

// Later sources win, field by field: the defaults, then the adapter's table, then the caller's
// override. With a window of 20 turns in the table, an override of 5 gives 5, and an override that
// leaves it unset gives 20.
ProjectionOptions options_for(const PerchView& view, const DigestOverride& over) {
  ProjectionOptions options{.idle = home::is_idle_at(view.perch)};
  const auto take = [](auto& field, const auto& value) {
    if (value) field = static_cast<std::remove_reference_t<decltype(field)>>(*value);
  };
  if (const adapter::Digest* table = digest_table(view)) {
    take(options.window_turns, table->window_turns);
    take(options.arg_truncation, table->arg_truncation);
    take(options.sprint_collapse, table->sprint_collapse);
  }
  take(options.window_turns, over.window_turns);
  take(options.arg_truncation, over.arg_truncation);
  take(options.sprint_collapse, over.sprint_collapse);
  return options;
}

// The first line that was no contract record, and how many were not.
struct Drops {
  std::size_t count = 0;
  std::string session;
  std::size_t line_no = 0;
  std::string reason;

  void add(std::string_view session_id, std::size_t line, const DropReason& why) {
    // Only the first drop leaves its details; later ones just raise the count.
    if (count++ == 0) {
      session = session_id;
      line_no = line;
      reason = why.text;
    }
  }
};

// The adapter must be set, as it is read without a check.
adapter::KeyMap values_for(const PerchView& view, const EndpointId& id,
                           const std::string& session) {
  adapter::KeyMap values{{"id", id.str()}, {"session_id", session}};
  const adapter::AdapterRecord& record = view.adapter->record;
  adapter::inject_adapter_keys(values, Path(record.source_dir), record.name);
  if (view.info) {
    const adapter::KeyMap read_env(view.info->read_env.begin(), view.info->read_env.end());
    adapter::inject_read_env_keys(values, view.adapter->manifest, read_env);
    // try_emplace yields to a "cwd" that the keys above have already brought.
    if (view.info->cwd) values.try_emplace("cwd", *view.info->cwd);
  }
  return values;
}

// An empty sessions log does not mean no session: the one that the info names stands in, with
// ordinal 0.
std::vector<home::SessionEntry> sessions_of(const PerchView& view) {
  auto sessions = home::sessions_log::last_k_with_ordinals(view.perch, sessions_read);
  if (sessions.empty() && view.info && !view.info->session_id.empty()) {
    sessions.push_back({.session_id = view.info->session_id, .ordinal = 0});
  }
  return sessions;
}

// Undoes the packing in extracted_records: line index 7 of session 3 has seq 3 << 32 | 7 =
// 12884901895, and shifting it back gives 3.
std::uint64_t session_of(std::uint64_t seq) { return seq >> 32; }

// A record that a later session's transcript repeats is that session's.
void drop_repeats(std::vector<TimelineItem>& items) {
  // This takes two passes, because a record can be judged only once the newest session that holds
  // its key is known.
  std::map<std::string, std::uint64_t, std::less<>> newest;
  std::vector<std::string> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* record = std::get_if<RecordItem>(&items[i]);
    if (!record) continue;
    keys[i] = logical_key(*record);
    auto& session = newest[keys[i]];
    session = std::max(session, session_of(record->seq));
  }
  std::size_t i = 0;
  // The predicate is given no index, so i counts along with the items from the first to the last.
  // It is captured by reference because the algorithm may copy the predicate, and a copied counter
  // would fall out of step with keys.
  std::erase_if(items, [&](const TimelineItem& item) {
    const std::size_t at = i++;
    const auto* record = std::get_if<RecordItem>(&item);
    // Strictly older, so repeats inside the newest session stay: a key seen in sessions 2, 3 and 3
    // loses its first record and keeps the other two.
    return record && session_of(record->seq) < newest.find(keys[at])->second;
  });
}

std::vector<TimelineItem> extracted_records(const PerchView& view, const EndpointId& id) {
  const adapter::Digest& table = *digest_table(view);
  const adapter::Manifest& manifest = view.adapter->manifest;
  const Path program_dir(view.adapter->record.source_dir);
  std::vector<TimelineItem> items;
  Drops drops;
  const auto sessions = sessions_of(view);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const home::SessionEntry& session = sessions[i];
    // A boundary stands between sessions, so none precedes the first. It goes in before the
    // extraction and stays even if that yields nothing.
    if (i > 0) {
      std::optional<std::string> ts;
      if (!session.ts.empty()) ts = session.ts;
      items.emplace_back(BoundaryItem{std::string(json::name_of(session.trigger)), ts});
    }
    const auto lines =
        extract_digest(table, manifest.history, values_for(view, id, session.session_id),
                       extract_budget, program_dir);
    // One session that cannot be extracted does not cost the others their records.
    if (!lines) continue;
    // The ordinal takes the upper 32 bits and the line index the lower, so the index must stay
    // below 2^32 or it would spill into the session.
    const std::uint64_t ordinal = session.ordinal.value_or(0) << 32;
    for (std::size_t j = 0; j < lines->size(); ++j) {
      auto record = record_to_tagged_result((*lines)[j]);
      if (!record) {
        // Reported lines count from 1, while the seq keeps the index from 0. A dropped line leaves
        // a gap in the numbers.
        drops.add(session.session_id, j + 1, record.error());
        continue;
      }
      items.emplace_back(RecordItem{*std::move(record), ordinal | j});
    }
  }
  if (drops.count > 0) {
    os::report("DIGEST_SKIP:{} dropped={} first_session={} first_line={} reason={}", id,
               drops.count, drops.session, drops.line_no, drops.reason);
  }
  // Only after the last session, since any later transcript may repeat a record of an earlier one.
  drop_repeats(items);
  return items;
}

struct LogLines {
  // Views into the text given to read_log, which must outlive this.
  std::vector<std::string_view> lines;
  // One flag for each line, at the same index, so that logged_records can pass over what is
  // already in contexts.
  std::vector<bool> is_context;
  std::vector<ContextRecord> contexts;
};

LogLines read_log(const std::string& text) {
  LogLines log;
  log.lines = text::lines(text);
  log.is_context.resize(log.lines.size());
  for (std::size_t i = 0; i < log.lines.size(); ++i) {
    if (auto context = parse_context_record(log.lines[i])) {
      log.is_context[i] = true;
      log.contexts.push_back(*std::move(context));
    }
  }
  return log;
}

std::vector<TimelineItem> logged_records(const LogLines& log, const EndpointId& id) {
  std::vector<TimelineItem> items;
  Drops drops;
  for (std::size_t i = 0; i < log.lines.size(); ++i) {
    if (log.is_context[i] || text::is_blank(log.lines[i])) continue;
    auto record = record_to_tagged_result(log.lines[i]);
    if (!record) {
      drops.add("", i + 1, record.error());
      continue;
    }
    // The seq is the line's index in the whole log, with blank and context lines counted.
    items.emplace_back(RecordItem{*std::move(record), i});
  }
  if (drops.count > 0) {
    os::report("DIGEST_SKIP:{} dropped={} first_line={} reason={}", id, drops.count, drops.line_no,
               drops.reason);
  }
  return items;
}

// Returns a reference, hence the static empty value for an item that is neither a record nor a
// boundary.
const std::optional<std::string>& ts_of(const TimelineItem& item) {
  static const std::optional<std::string> none;
  if (const auto* record = std::get_if<RecordItem>(&item)) return record->record.ts;
  if (const auto* boundary = std::get_if<BoundaryItem>(&item)) return boundary->ts;
  return none;
}

}  // namespace

std::string logical_key(const RecordItem& item) {
  const DigestRecord& record = item.record;
  // Indexed by the role's number, so the order must be that of the enum.
  static constexpr std::string_view roles[] = {"Input", "Agent", "Tool"};
  std::string key(roles[static_cast<std::size_t>(record.role)]);
  // The separators keep neighbouring fields apart: without them "a" then "bc" would make the same
  // key as "ab" then "c".
  key += '\0';
  key += record.ts.value_or("");
  key += '\0';
  key += record.text;
  key += '\0';
  if (record.tool) {
    key += record.tool->name;
    key += '\x01';
    key += record.tool->arg;
  }
  return key;
}

std::vector<TimelineItem> merge_by_ts(std::vector<TimelineItem> records,
                                      std::vector<ContextRecord> contexts) {
  // With nothing to merge the records keep their order, even where their timestamps do not ascend.
  if (contexts.empty()) return records;
  struct Keyed {
    std::string key;
    TimelineItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size() + contexts.size());
  std::string running;
  for (TimelineItem& item : records) {
    // A record without a timestamp takes the last one before it and so stays behind its
    // predecessor. Records at 10:00, none and 10:05 get the keys 10:00, 10:00 and 10:05, and a
    // context of 10:02 lands before the third.
    if (const auto& ts = ts_of(item)) running = *ts;
    keyed.push_back({running, std::move(item)});
  }
  for (ContextRecord& context : contexts) {
    // A context without a timestamp gets the empty key, which sorts ahead of every dated item.
    std::string key = context.ts.value_or("");
    keyed.push_back({std::move(key), std::move(context)});
  }
  // The keys are compared as text, so the order is that of time only if the timestamps share one
  // sortable format. Stability keeps records in sequence under equal keys, and puts them before a
  // context of the same moment, as they were added first.
  std::ranges::stable_sort(keyed, {}, &Keyed::key);
  std::vector<TimelineItem> timeline;
  timeline.reserve(keyed.size());
  for (Keyed& each : keyed) timeline.push_back(std::move(each.item));
  return timeline;
}

std::vector<Turn> project_endpoint_digest(const Home& home, const EndpointId& id,
                                          const DigestOverride& over) {
  const PerchView view = read_perch(home, id);
  const ProjectionOptions options = options_for(view, over);
  // Read once: its context entries go in either way, and its records when no adapter extracts.
  const std::string log_text =
      os::read_file(mail::history::digest_log_at(view.perch)).value_or(std::string());
  // The log's lines point into log_text, so that string has to stay in place until the records are
  // made. A log that cannot be read counts as an empty one.
  LogLines log = read_log(log_text);
  std::vector<TimelineItem> records =
      digest_table(view) ? extracted_records(view, id) : logged_records(log, id);
  return project_timeline(merge_by_ts(std::move(records), std::move(log.contexts)), options).turns;
}

// When one list runs out, the comparison ends there: three turns against their own first two give
// 2, and equal lists give their full length.
std::size_t common_prefix_len(const std::vector<Turn>& a, const std::vector<Turn>& b) {
  const auto [left, right] = std::ranges::mismatch(a, b);
  return static_cast<std::size_t>(left - a.begin());
}

}  // namespace kiv::digest
