#include "core/home/markers.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/path.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

Path activity_file_at(const Perch& perch) { return os::join(perch.dir(), ".activity"); }
Path boundary_echo_file_at(const Perch& perch) { return os::join(perch.dir(), ".boundary-echo"); }
Path last_busy_file_at(const Perch& perch) { return os::join(perch.dir(), ".last-busy"); }

std::string_view activity_label(bool idle) { return idle ? "idle" : "busy"; }

}  // namespace

bool is_idle_at(const Perch& perch) { return os::exists(perch.idle_file()); }

// In place, as it always was: a marker renamed into its place had each turn of a shell wait out its
// whole patience for the program's word. One found empty is being written, or was made otherwise.
Result<> mark_idle_at(const Perch& perch, ReportMade made) {
  if (!made.began_ns) return os::write_file(perch.idle_file(), fmt::format("{}\n", made.ticks));
  return os::write_file(perch.idle_file(), fmt::format("{} {}\n", made.ticks, *made.began_ns));
}

// A marker written before its reports said their nanoseconds says its ticks alone.
IdleReportMade idle_report_made_at(const Perch& perch) {
  const auto content = os::read_file(perch.idle_file(), 64);
  if (!content) return {.there = false};
  const std::string_view said = text::trim(*content);
  if (said.empty()) return {.being_written = true};
  const std::size_t space = said.find(' ');
  const auto ticks = text::parse_unsigned(said.substr(0, space));
  if (!ticks) return {};
  if (space == std::string_view::npos) return {.made = ReportMade{.ticks = *ticks}};
  const auto began_ns = text::parse_unsigned(said.substr(space + 1));
  if (!began_ns) return {};
  return {.made = ReportMade{.ticks = *ticks, .began_ns = *began_ns}};
}

namespace {

std::atomic<std::size_t> idle_looks_watched{0};  // Those in use and those kept.
// A watch that a look gave back, still on the folder that it followed, where that was watched:
// a session's next turn takes it up again as it is.
struct KeptWatch {
  std::unique_ptr<os::FolderWatch> watch;
  std::string folder;  // As the perch spells it.
  int watched = 0;
  std::optional<bool> idle;  // Whether the marker was there as its look last knew.
};
std::mutex kept_mutex;
std::vector<KeptWatch> kept_watches;

// A share of the watches for one more look, if any is left.
bool take_watch_share() {
  std::size_t taken = idle_looks_watched.load();
  do {
    if (taken >= most_idle_looks_watched) return false;
  } while (!idle_looks_watched.compare_exchange_weak(taken, taken + 1));
  return true;
}

// The watch that last followed `folder`. Else a new one while fewer are held than are kept, so
// that each of a few sessions whose turns follow one another keeps its own: taking up the watch
// of the session whose turn has just passed would point it away from that folder at every turn.
// Else the watch given back the longest ago, with its share, which is the likeliest to follow a
// folder whose turns have ended; else a new one where a share is left.
std::optional<KeptWatch> take_watch(const std::string& folder) {
  const auto take_kept = [&](bool any) -> std::optional<KeptWatch> {
    const std::lock_guard lock(kept_mutex);
    auto kept = std::ranges::find(kept_watches, folder, &KeptWatch::folder);
    if (kept == kept_watches.end() && any) kept = kept_watches.begin();
    if (kept == kept_watches.end()) return std::nullopt;
    KeptWatch taken = std::move(*kept);
    kept_watches.erase(kept);
    return taken;
  };
  if (auto kept = take_kept(idle_looks_watched >= idle_look_watches_kept)) return kept;
  if (!take_watch_share()) return take_kept(true);
  auto opened = os::FolderWatch::open();
  if (opened) return KeptWatch{std::make_unique<os::FolderWatch>(*std::move(opened)), {}, 0, {}};
  --idle_looks_watched;
  return take_kept(true);
}

}  // namespace

std::size_t idle_look_watches_held() { return idle_looks_watched; }

void IdleLook::GiveBack::operator()(os::FolderWatch* watch) const {
  std::unique_ptr<os::FolderWatch> given(watch);
  {
    const std::lock_guard lock(kept_mutex);
    if (kept_watches.size() < idle_look_watches_kept) {
      kept_watches.push_back({std::move(given), watched > 0 ? folder : std::string(), watched,
                              watched > 0 ? idle : std::nullopt});
      return;
    }
  }
  given.reset();
  --idle_looks_watched;
}

IdleLook::IdleLook(Perch perch)
    : perch_(std::move(perch)),
      marker_file_(perch_.idle_file()),
      marker_(marker_file_.filename()) {}
IdleLook::IdleLook(IdleLook&&) noexcept = default;
IdleLook::~IdleLook() = default;

void IdleLook::give_back() {
  watch_.reset();
  idle_.reset();
}

bool IdleLook::is_idle() {
  if (!watch_) {
    idle_.reset();
    // Watched before the marker is looked for, so that no change between the two goes untold.
    const std::string& folder = perch_.dir().native();
    if (std::optional<KeptWatch> kept = take_watch(folder)) {
      // What it told since its last look, its folder's end included: a folder that ended, or
      // another look's, is watched afresh.
      const auto told = kept->watch->take();
      const bool still_watched =
          kept->watched > 0 && kept->folder == folder && told &&
          std::ranges::none_of(*told, [](const auto& change) { return change.folder_gone; });
      if (!still_watched) {
        // A folder that is gone is no longer watched, and the call fails.
        if (kept->watched > 0) std::ignore = kept->watch->remove(kept->watched);
        std::ignore = kept->watch->take();
        kept->watched = kept->watch->add_entries(perch_.dir()).value_or(0);
      } else {
        // Followed all along: what the last look knew holds, with what changed since.
        idle_ = kept->idle;
        for (const os::FolderWatch::Change& change : *told) follow(change);
      }
      watch_ = std::unique_ptr<os::FolderWatch, GiveBack>(
          kept->watch.release(), GiveBack{kept->watched, folder, std::nullopt});
      if (kept->watched == 0) {
        watch_.reset();
        idle_.reset();
      }
    }
  } else if (const auto changes = watch_->take(); !changes) {
    idle_.reset();
  } else {
    for (const os::FolderWatch::Change& change : *changes) {
      // A folder made again in its place is watched afresh at the next look; one moved away is
      // no longer followed.
      if (change.folder_gone && watch_) {
        std::ignore = watch_->remove(std::exchange(watch_.get_deleter().watched, 0));
        watch_.reset();
      }
      follow(change);
    }
  }
  if (!watch_) return os::exists(marker_file_);
  if (!idle_) idle_ = os::exists(marker_file_);
  watch_.get_deleter().idle = idle_;
  return *idle_;
}

// The kernel tells of changes in the order they were made: the last one that made the marker or
// took it away says whether it is there now, and any other change to it or to the folder leaves
// that to a look.
void IdleLook::follow(const os::FolderWatch::Change& change) {
  if (change.folder_gone || change.name.empty()) {
    idle_.reset();
  } else if (change.name == marker_) {
    idle_ = change.there;
  }
}

std::optional<os::FdRef> IdleLook::change_fd() const {
  if (!watch_) return std::nullopt;
  return watch_->fd();
}

std::string_view activity_label_at(const Perch& perch) { return activity_label(is_idle_at(perch)); }

void stamp_activity_at(const Perch& perch, bool idle, std::uint64_t at_ms) {
  std::ignore =
      os::write_file(activity_file_at(perch), fmt::format("{} {}", activity_label(idle), at_ms));
}

void stamp_last_busy_at(const Perch& perch, std::uint64_t at_ms) {
  std::ignore = os::write_file(last_busy_file_at(perch), fmt::format("{}", at_ms));
}

std::optional<std::uint64_t> last_busy_at(const Perch& perch) {
  const auto content = os::read_file(last_busy_file_at(perch));
  if (!content) return std::nullopt;
  const auto at_ms = text::parse_unsigned(text::trim(*content));
  if (!at_ms) return std::nullopt;
  return *at_ms;
}

PerchActivity read_activity_at(const Perch& perch) {
  return read_activity_at(perch, is_idle_at(perch));
}

PerchActivity read_activity_at(const Perch& perch, bool idle) {
  PerchActivity activity{.idle = idle};
  const std::string content = os::read_small_file(activity_file_at(perch)).value_or("");
  const std::string_view stamp = text::trim(content);
  const auto space = stamp.find(' ');
  if (space == std::string_view::npos || (stamp.substr(0, space) == "idle") != activity.idle) {
    return activity;
  }
  if (const auto at_ms = text::parse_unsigned(text::trim(stamp.substr(space)))) {
    activity.since_ms = *at_ms;
  }
  return activity;
}

Path flip_marker_path(const Home& home) { return home.identity_dir() / "activity-flip"; }

void request_flip_observation(const Home& home) {
  std::ignore = os::create_directories(home.identity_dir());
  std::ignore = os::write_file(flip_marker_path(home), "");
}

void record_boundary_echo(const Perch& perch, std::string_view echo) {
  // Atomic, or a taker could remove the file before the text is in it.
  std::ignore = os::atomic_write(boundary_echo_file_at(perch), echo, {.replace = false});
}

std::optional<std::string> take_boundary_echo_at(const Perch& perch) {
  const Path file = boundary_echo_file_at(perch);
  const auto echo = os::read_file(file);
  if (!echo) return std::nullopt;
  std::ignore = os::remove_file(file);
  if (text::is_blank(*echo)) return std::nullopt;
  return text::utf8_lossy(text::trim(*echo));
}

}  // namespace kiv::home
