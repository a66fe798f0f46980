#include "core/home/caller.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/folder_watch.h"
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

// What finding a caller reads of a perch's record.
struct Owner {
  explicit Owner(const InfoJson& info)
      : id(info.id.str()),
        pid(info.numeric_pid()),
        parent_pid(info.parent_pid),
        session_id(info.session_id),
        type(info.type) {}

  std::string id;
  std::optional<os::Pid> pid;
  std::optional<os::Pid> parent_pid;
  std::string session_id;
  protocol::EndpointType type;
};

std::shared_ptr<const Owner> read_kept(const Path& file);

Caller caller_named(const Home& home, std::optional<std::string> id, bool again = false) {
  // Most callers give no id, which names no perch and needs no error told.
  if (!id || id->empty()) return {std::move(id)};
  const auto name = PerchName::parse(*id);
  if (!name) return {std::move(id)};
  const Perch perch(home, *name);
  std::optional<protocol::EndpointType> type;
  if (again) {
    if (const auto kept = read_kept(perch.info_file())) type = kept->type;
  } else if (const auto info = read_info(perch)) {
    type = info->type;
  }
  if (!type) return {std::move(id)};
  return {std::move(id), *name, std::move(type)};
}

// A string with no escape in it is written as it stands, so a record whose text holds neither an
// escape nor the session's id in quotes cannot be the session's: it is passed over unparsed.
bool may_hold_session(std::string_view record, std::string_view quoted_session) {
  return quoted_session.empty() || record.find('\\') != std::string_view::npos ||
         record.find(quoted_session) != std::string_view::npos;
}

// For a process that finds the callers of others again and again: each record as parsed, kept
// while its file is the same one (a record is replaced whole, never written in place), and the
// folders of the perches, kept while the folder that holds them is unchanged. Only what has
// settled is kept, since two changes within the grain of a file's times look alike. The top
// perches' records are kept apart, under a watch, and cost no look at the files at all.
class KeptRecords {
 public:
  using Records = std::vector<std::shared_ptr<const Owner>>;

  static KeptRecords& shared() {
    static auto* const kept = new KeptRecords;
    return *kept;
  }

  // None when the record is absent, unreadable or damaged.
  std::shared_ptr<const Owner> read(const Path& file) {
    const auto info = os::file_info(file);
    if (!info) return nullptr;
    {
      const std::lock_guard lock(mutex_);
      const auto found = records_.find(file.native());
      if (found != records_.end() && is_same(found->second.info, *info)) {
        return found->second.record;
      }
    }
    const auto text = os::read_file(file);
    if (!text) return nullptr;
    auto parsed = parse_info(file, *text);
    std::shared_ptr<const Owner> record = parsed ? std::make_shared<const Owner>(*parsed) : nullptr;
    if (has_settled(*info)) {
      const std::lock_guard lock(mutex_);
      if (records_.size() >= most) records_.clear();  // Perches come and go; this is a cache.
      records_.insert_or_assign(file.native(), Kept{*info, record});
    }
    return record;
  }

  // The records of the perches at the top of `perches`, in the order of list_subdirectories. Kept,
  // with the listing and the list itself, until the kernel tells of a change to them; where
  // nothing can be watched, as read() keeps them. A send asks for them all, however many perches
  // there are, and they seldom change.
  std::shared_ptr<const Records> tops(const Path& perches) {
    const std::lock_guard lock(watching_);
    if (watched_ && (watched_->perches != perches || !heed(*watched_))) watched_.reset();
    if (!watched_) {
      auto watch = os::FolderWatch::open();
      auto number = watch ? watch->add(perches) : Result<int>(fail("no watch"));
      if (!number) return unwatched_tops(perches);
      watched_.emplace(std::move(*watch), perches, *number);
    }
    Watched& watched = *watched_;
    if (watched.assembled) return watched.assembled;
    // The watch is set before what it watches is read: any change from then on is told.
    if (watched.listing_stale) {
      watched.listing = list_subdirectories(perches);
      watched.listing_stale = false;
    }
    Records records;
    bool all_kept = true;
    for (const Path& perch : watched.listing) {
      const auto kept = watched.records.find(perch.native());
      if (kept != watched.records.end()) {
        if (kept->second) records.push_back(kept->second);
        continue;
      }
      // One that cannot be watched (gone since the listing, or past the system's limit) is read
      // each time.
      bool keep = watched.numbers.contains(perch.native());
      if (!keep) {
        if (const auto number = watched.watch.add_entries(perch)) {
          if (const auto before = watched.folders.find(*number); before != watched.folders.end()) {
            watched.numbers.erase(before->second);  // The same folder, moved.
          }
          watched.folders.insert_or_assign(*number, perch.native());
          watched.numbers.insert_or_assign(perch.native(), *number);
          keep = true;
        }
      }
      const Path file = Perch::listed(perch).info_file();
      // A record that is not there yet is told by its folder's watch as it is made.
      if (keep) {
        const auto number = watched.watch.add_file(file);
        if (number) {
          watched.records_by_number.insert_or_assign(*number, perch.native());
        } else if (number.error().kind != ErrorKind::not_found) {
          keep = false;
        }
      }
      const auto text = os::read_file(file);
      const auto parsed = text ? parse_info(file, *text) : std::nullopt;
      auto record = parsed ? std::make_shared<const Owner>(*parsed) : nullptr;
      if (keep) watched.records.insert_or_assign(perch.native(), record);
      all_kept = all_kept && keep;
      if (record) records.push_back(std::move(record));
    }
    auto assembled = std::make_shared<const Records>(std::move(records));
    if (all_kept) watched.assembled = assembled;
    return assembled;
  }

  // The folders in a folder, in the order of list_subdirectories.
  std::shared_ptr<const std::vector<Path>> subdirectories(const Path& directory) {
    const auto info = os::file_info(directory);
    if (!info) return std::make_shared<const std::vector<Path>>();
    {
      const std::lock_guard lock(mutex_);
      const auto found = listings_.find(directory.native());
      if (found != listings_.end() && is_same(found->second.info, *info)) {
        return found->second.folders;
      }
    }
    auto folders = std::make_shared<const std::vector<Path>>(list_subdirectories(directory));
    if (has_settled(*info)) {
      const std::lock_guard lock(mutex_);
      if (listings_.size() >= most) listings_.clear();
      listings_.insert_or_assign(directory.native(), Listing{*info, folders});
    }
    return folders;
  }

 private:
  static constexpr std::size_t most = 4096;
  static constexpr auto settled = std::chrono::seconds(1);

  struct Kept {
    os::FileInfo info;
    std::shared_ptr<const Owner> record;
  };

  struct Listing {
    os::FileInfo info;
    std::shared_ptr<const std::vector<Path>> folders;
  };

  static bool is_same(const os::FileInfo& kept, const os::FileInfo& now) {
    return kept.is_same_file(now) && kept.size == now.size && kept.modified_ns == now.modified_ns;
  }

  // Changed long enough ago that a change from now on shows in its time.
  static bool has_settled(const os::FileInfo& info) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto changed = std::chrono::nanoseconds(info.modified_ns);
    return now - changed >= settled;
  }

  // The perches' folder, the entries of each perch's folder and each perch's record watched, and
  // what was read of them since. A record is replaced, which its folder's watch tells, or written
  // in place, which its own watch tells; the perch's other files go untold: its spool, logs, last
  // message and markers are written many times a send.
  struct Watched {
    Watched(os::FolderWatch watch, const Path& perches, int number)
        : watch(std::move(watch)), perches(perches), number(number) {}

    os::FolderWatch watch;
    const Path perches;
    const int number;  // The perches' folder's.
    bool listing_stale = true;
    std::vector<Path> listing;
    // What tops() gave last, until any of it changes.
    std::shared_ptr<const Records> assembled;
    // By the paths' text; a perch whose record cannot be read has none.
    std::unordered_map<std::string, std::shared_ptr<const Owner>> records;
    std::unordered_map<int, std::string> folders;  // The perches' folders, by their number.
    std::unordered_map<std::string, int> numbers;
    // The perches' folders, by the number of their record's watch. A record replaced since keeps
    // its old number until the kernel tells that the old file has gone.
    std::unordered_map<int, std::string> records_by_number;
  };

  // Forgets what the changes told of made stale; false when changes were lost, or the perches'
  // folder itself went.
  static bool heed(Watched& watched) {
    const auto changes = watched.watch.take();
    if (!changes) return false;
    for (const os::FolderWatch::Change& change : *changes) {
      if (change.folder == watched.number) {
        if (change.folder_gone) return false;
        if (change.name.empty()) continue;
        watched.listing_stale = true;
        watched.assembled.reset();
        // The folder now there may be another, whose old one's end is told only once nothing
        // holds it open: it is watched again.
        forget(watched, (watched.perches / change.name).native());
        continue;
      }
      if (const auto record = watched.records_by_number.find(change.folder);
          record != watched.records_by_number.end()) {
        watched.records.erase(record->second);
        watched.assembled.reset();
        if (change.folder_gone) watched.records_by_number.erase(record);
        continue;
      }
      const auto folder = watched.folders.find(change.folder);
      if (folder == watched.folders.end()) continue;
      if (change.folder_gone) {
        forget(watched, folder->second);
      } else if (change.name == info_file_name) {
        watched.records.erase(folder->second);
        watched.assembled.reset();
      }
    }
    return true;
  }

  // Drops what was kept of a perch: its record is read again, and its folder watched anew. The
  // name is a copy, since a caller may pass the entry of `folders` that this erases.
  static void forget(Watched& watched, std::string perch) {  // NOLINT(*-unnecessary-value-param)
    watched.assembled.reset();
    watched.records.erase(perch);
    const auto number = watched.numbers.find(perch);
    if (number == watched.numbers.end()) return;
    watched.folders.erase(number->second);
    watched.numbers.erase(number);
  }

  std::shared_ptr<const Records> unwatched_tops(const Path& perches) {
    Records records;
    const auto folders = subdirectories(perches);  // The loop must hold the listing it walks.
    for (const Path& perch : *folders) {
      if (auto record = read(Perch::listed(perch).info_file()))
        records.push_back(std::move(record));
    }
    return std::make_shared<const Records>(std::move(records));
  }

  std::mutex mutex_;
  // By the paths' text: comparing paths part by part would cost more than the stat.
  std::unordered_map<std::string, Kept> records_;
  std::unordered_map<std::string, Listing> listings_;

  std::mutex watching_;
  std::optional<Watched> watched_;
};

std::shared_ptr<const Owner> read_kept(const Path& file) {
  return KeptRecords::shared().read(file);
}

// Every perch's record, each before its nested children's, as the process that reads them again
// and again keeps them.
std::vector<std::shared_ptr<const Owner>> kept_records(const Home& home) {
  KeptRecords& kept = KeptRecords::shared();
  std::vector<std::shared_ptr<const Owner>> records;
  const auto tops = kept.subdirectories(home.fenery_dir());
  for (const Path& top : *tops) {
    if (auto record = kept.read(Perch::listed(top).info_file()))
      records.push_back(std::move(record));
    const auto children = kept.subdirectories(Perch::listed(top).nested_dir());
    for (const Path& child : *children) {
      if (auto record = kept.read(Perch::listed(child).info_file()))
        records.push_back(std::move(record));
    }
  }
  return records;
}

std::optional<std::string> endpoint_of_session(const Home& home, const CallingProcess& process) {
  const auto session = process.env_text("FEN_SESSION_ID");
  if (!session) return std::nullopt;
  if (!process.is_this_one) {
    for (const auto& record : kept_records(home)) {
      if (record->session_id == *session) return record->id;
    }
    return std::nullopt;
  }
  const bool plain = text::all_bytes(*session, [](char c) {
    return c != '"' && c != '\\' && !text::is_ascii_control(static_cast<unsigned char>(c));
  });
  const std::string quoted = plain ? '"' + *session + '"' : "";
  for (const Perch& perch : list_recorded_perches(home)) {
    const auto content = os::read_file(perch.info_file());
    if (!content || !may_hold_session(*content, quoted)) continue;
    const auto info = parse_info(perch.info_file(), *content);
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

bool is_owned_by(const Owner& record, os::Pid pid) {
  return record.pid == pid || record.parent_pid == pid;
}

// The readable top-level records that may name one of the ancestors.
std::vector<std::shared_ptr<const Owner>> records_naming(const Home& home,
                                                         const std::vector<os::Pid>& ancestry,
                                                         bool again) {
  std::vector<std::shared_ptr<const Owner>> records;
  const auto names_any = [&ancestry](const Owner& record) {
    return std::ranges::any_of(ancestry, [&](os::Pid pid) { return is_owned_by(record, pid); });
  };
  if (again) {
    // Held for the loop: another thread's next look may drop the list that is kept, and a list
    // that is not kept has no other owner.
    const auto tops = KeptRecords::shared().tops(home.fenery_dir());
    for (const auto& record : *tops) {
      if (names_any(*record)) records.push_back(record);
    }
    return records;
  }
  for (const Path& perch : list_subdirectories(home.fenery_dir())) {
    const Path file = Perch::listed(perch).info_file();
    const auto content = os::read_file(file);
    if (!content || !may_name_any(*content, ancestry)) continue;
    if (auto info = parse_info(file, *content)) {
      records.push_back(std::make_shared<const Owner>(*info));
    }
  }
  return records;
}

std::vector<std::string> owned_by(os::Pid pid,
                                  const std::vector<std::shared_ptr<const Owner>>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) {
    const std::string& id = record->id;
    if (is_owned_by(*record, pid) && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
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
  const auto records = records_naming(home, ancestry, !process.is_this_one);
  for (const os::Pid ancestor : ancestry) {
    const std::vector<std::string> ids = owned_by(ancestor, records);
    if (ids.empty() || !os::is_process_alive(ancestor)) continue;
    if (ids.size() == 1) return ids.front();
    report_ambiguity(ancestor, ids, process.is_this_one);
    break;
  }
  return std::nullopt;
}

// The sender that the access gate judges.
std::optional<PerchName> session_proven_sender(const Home& home,
                                               const std::optional<std::string>& id) {
  return caller_named(home, id).proven;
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

// Every variable that detection asks a process of: of another's, only these are read, and one
// not listed here reads as unset.
constexpr std::array<std::string_view, 3> asked_variables = {"FEN_SESSION_ID", "KIV_AGENT_ID",
                                                             "KIV_ENDPOINT_ID"};

// A variable as env_text reads one of ours.
std::optional<std::string> text_of(const std::vector<std::optional<std::string>>& values,
                                   std::string_view name) {
  const auto named = std::ranges::find(asked_variables, name);
  if (named == asked_variables.end()) return std::nullopt;
  const auto& value = values[static_cast<std::size_t>(named - asked_variables.begin())];
  if (!value || value->empty() || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The ancestors of the processes whose callers this one finds.
os::KeptAncestry& kept_ancestry() {
  static auto* const kept = new os::KeptAncestry;
  return *kept;
}

}  // namespace

std::optional<std::string> detect_self_id(const Home& home) {
  return self_id_of(home, this_process());
}

std::optional<std::string> detect_self_by_ancestry(const Home& home) {
  return ancestry_answer(home, this_process());
}

std::optional<protocol::EndpointType> classify_local_origin(const Home& home,
                                                            const std::optional<std::string>& id) {
  return caller_named(home, id).origin;
}

Caller detect_caller(const Home& home) { return detect_caller(home, this_process()); }

Caller detect_caller(const Home& home, const CallingProcess& process) {
  return caller_named(home, self_id_of(home, process), !process.is_this_one);
}

CallingProcess this_process() {
  return {.env_text = [](std::string_view name) { return os::env_text(name); },
          .ancestry = [] { return os::process_ancestry(); }};
}

std::optional<Caller> detect_caller_of(const Home& home, os::Pid pid) {
  const auto held = os::HeldProcess::open(pid);
  if (!held) return std::nullopt;
  return detect_caller_of(home, *held);
}

std::optional<Caller> detect_caller_of(const Home& home, const os::HeldProcess& held) {
  const auto variables = os::process_variables(held.pid(), asked_variables);
  if (!variables) return std::nullopt;
  const CallingProcess process{
      .env_text = [&variables](std::string_view name) { return text_of(*variables, name); },
      .ancestry = [parent = held.origin().parent] { return kept_ancestry().from(parent); },
      .is_this_one = false};
  Caller caller = detect_caller(home, process);
  // Its variables and ancestry were read from a process that may have ended meanwhile, and its
  // number gone to another: only what the same process still shows once all is read is believed.
  if (!held.is_still_there()) return std::nullopt;
  return caller;
}

}  // namespace kiv::home
