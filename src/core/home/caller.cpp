#include "core/home/caller.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/ascii.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/utf8.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/home/roster_wait.h"

namespace kiv::home {
namespace {

Caller caller_named(const Home& home, std::optional<std::string> id) {
  const auto name = PerchName::parse(id.value_or(""));
  const auto info = name ? read_info(home.resolve_perch_path(*name)) : std::nullopt;
  if (!info) return {std::move(id)};
  return {std::move(id), *name, protocol::EndpointType::from_tag(info->state)};
}

// A string with no escape in it is written as it stands, so a record whose text holds neither an
// escape nor the session's id in quotes cannot be the session's: it is passed over unparsed.
bool may_hold_session(std::string_view record, std::string_view quoted_session) {
  return quoted_session.empty() || record.find('\\') != std::string_view::npos ||
         record.find(quoted_session) != std::string_view::npos;
}

// For a process that finds the callers of others again and again: each record's text, kept while
// its file is the same one. A record is replaced whole, never written in place.
class RecordTexts {
 public:
  static RecordTexts& shared() {
    static auto* const texts = new RecordTexts;
    return *texts;
  }

  std::optional<std::string> read(const Path& file) {
    const auto info = os::file_info(file);
    if (!info) return std::nullopt;
    {
      const std::lock_guard lock(mutex_);
      const auto found = texts_.find(file);
      if (found != texts_.end() && is_same(found->second.info, *info)) return found->second.text;
    }
    auto text = os::read_file(file);
    if (!text) return std::nullopt;
    const std::lock_guard lock(mutex_);
    if (texts_.size() >= most) texts_.clear();  // Perches come and go; this is only a cache.
    texts_.insert_or_assign(file, Kept{*info, *text});
    return *std::move(text);
  }

 private:
  static constexpr std::size_t most = 4096;

  struct Kept {
    os::FileInfo info;
    std::string text;
  };

  static bool is_same(const os::FileInfo& kept, const os::FileInfo& now) {
    return kept.is_same_file(now) && kept.size == now.size && kept.modified_ns == now.modified_ns;
  }

  std::mutex mutex_;
  std::map<Path, Kept> texts_;
};

std::optional<std::string> read_record(const Path& file, bool again) {
  if (again) return RecordTexts::shared().read(file);
  auto text = os::read_file(file);
  return text ? std::optional(*std::move(text)) : std::nullopt;
}

std::optional<std::string> endpoint_of_session(const Home& home, const CallingProcess& process) {
  const auto session = process.env_text("FEN_SESSION_ID");
  if (!session) return std::nullopt;
  const bool plain = text::all_bytes(*session, [](char c) {
    return c != '"' && c != '\\' && !text::is_ascii_control(static_cast<unsigned char>(c));
  });
  const std::string quoted = plain ? '"' + *session + '"' : "";
  for (const Path& perch : list_all_perch_dirs(home)) {
    const auto content = read_record(info_file_at(perch), !process.is_this_one);
    if (!content || !may_hold_session(*content, quoted)) continue;
    const auto info = parse_info(*content);
    if (info && info->session_id == *session) return info->id.str();
  }
  return std::nullopt;
}

// A record names a process only by writing its number, and nearly every perch belongs to another
// session: a record whose text holds none of these numbers is passed over without being parsed.
bool may_name_any(std::string_view record, const std::vector<os::Pid>& pids) {
  for (std::size_t at = 0; at < record.size();) {
    if (!text::is_ascii_digit(record[at])) {
      ++at;
      continue;
    }
    const std::size_t end = std::min(record.find_first_not_of("0123456789", at), record.size());
    const auto number = text::parse_unsigned<os::Pid>(record.substr(at, end - at));
    if (number && std::ranges::find(pids, *number) != pids.end()) return true;
    at = end;
  }
  return false;
}

// The readable top-level records that may name one of the ancestors.
std::vector<InfoJson> records_naming(const Home& home, const std::vector<os::Pid>& ancestry,
                                     bool again) {
  std::vector<InfoJson> records;
  for (const Path& perch : list_subdirectories(home.fenery_dir())) {
    const auto content = read_record(info_file_at(perch), again);
    if (!content || !may_name_any(*content, ancestry)) continue;
    if (auto info = parse_info(*content)) records.push_back(*std::move(info));
  }
  return records;
}

std::vector<std::string> owned_by(os::Pid pid, const std::vector<InfoJson>& records) {
  std::vector<std::string> ids;
  for (const InfoJson& info : records) {
    const bool owned = info.numeric_pid() == pid || info.parent_pid == pid;
    if (owned && std::ranges::find(ids, info.id.str()) == ids.end()) ids.push_back(info.id.str());
  }
  return ids;
}

void report_ambiguity(os::Pid pid, const std::vector<std::string>& ids, bool once) {
  static std::atomic_flag reported;
  if (once && reported.test_and_set()) return;
  os::report(
      "SELF_DETECT_AMBIGUOUS:{0}: endpoints {1} all record process {0} as their owner, so this "
      "session cannot tell which one it is and will not guess. Messages carry the id you pass to "
      "--from. Bind each endpoint from its own session to make the sender resolvable.",
      pid, text::join(ids, ", "));
}

std::optional<std::string> ancestry_answer(const Home& home, const CallingProcess& process) {
  const std::vector<os::Pid> ancestry = process.ancestry();
  if (ancestry.empty()) return std::nullopt;
  const std::vector<InfoJson> records = records_naming(home, ancestry, !process.is_this_one);
  for (const os::Pid ancestor : ancestry) {
    const std::vector<std::string> ids = owned_by(ancestor, records);
    if (ids.empty() || !os::is_process_alive(ancestor)) continue;
    if (ids.size() == 1) return ids.front();
    report_ambiguity(ancestor, ids, process.is_this_one);
    break;
  }
  return std::nullopt;
}

std::optional<std::string> self_id_of(const Home& home, const CallingProcess& process) {
  RosterWait wait("roster.identity", "none");
  const auto resolved_by = [&](std::string_view producer, std::optional<std::string> id) {
    wait.finish("outcome={} producer={}", id ? "resolved" : "not_found", producer);
    return id;
  };
  if (auto id = endpoint_of_session(home, process)) return resolved_by("session_match", id);
  if (auto id = process.env_text("KIV_AGENT_ID")) return resolved_by("agent_env", id);
  if (auto id = process.env_text("KIV_ENDPOINT_ID"); session_proven_sender(home, id)) {
    return resolved_by("endpoint_env", id);
  }
  wait.progress("producer=ancestry_started");
  return resolved_by("ancestry_returned", ancestry_answer(home, process));
}

// A variable as env_text reads one of ours.
std::optional<std::string> text_of(const std::map<std::string, std::string, std::less<>>& variables,
                                   std::string_view name) {
  const auto found = variables.find(name);
  if (found == variables.end() || found->second.empty() || !text::is_valid_utf8(found->second)) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace

std::optional<std::string> detect_self_id(const Home& home) {
  return self_id_of(home, this_process());
}

std::optional<std::string> detect_self_by_ancestry(const Home& home) {
  return ancestry_answer(home, this_process());
}

std::optional<PerchName> session_proven_sender(const Home& home,
                                               const std::optional<std::string>& id) {
  return caller_named(home, id).proven;
}

std::optional<protocol::EndpointType> classify_local_origin(const Home& home,
                                                            const std::optional<std::string>& id) {
  return caller_named(home, id).origin;
}

Caller detect_caller(const Home& home) { return detect_caller(home, this_process()); }

Caller detect_caller(const Home& home, const CallingProcess& process) {
  return caller_named(home, self_id_of(home, process));
}

CallingProcess this_process() {
  return {.env_text = [](std::string_view name) { return os::env_text(name); },
          .ancestry = [] { return os::process_ancestry(); }};
}

std::optional<Caller> detect_caller_of(const Home& home, os::Pid pid) {
  const auto started_at = os::process_started_at(pid);
  const auto same = [&] { return started_at && os::process_started_at(pid) == started_at; };
  auto variables = os::process_environment(pid);
  if (!variables || !same()) return std::nullopt;
  const CallingProcess process{
      .env_text = [&variables](std::string_view name) { return text_of(*variables, name); },
      .ancestry = [pid] { return os::ancestry_of(pid); },
      .is_this_one = false};
  Caller caller = detect_caller(home, process);
  // Its ancestry was read from a process that may have ended meanwhile, and its number gone to
  // another: only what the same process still shows is believed.
  if (!same()) return std::nullopt;
  return caller;
}

}  // namespace kiv::home
