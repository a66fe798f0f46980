#include "core/home/markers.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

Path activity_file_at(const Perch& perch) { return perch.dir() / ".activity"; }
Path boundary_echo_file_at(const Perch& perch) { return perch.dir() / ".boundary-echo"; }

std::string_view activity_label(bool idle) { return idle ? "idle" : "busy"; }

}  // namespace

bool is_idle_at(const Perch& perch) { return os::exists(perch.idle_file()); }

namespace {

std::atomic<std::size_t> idle_looks_watched{0};  // Those in use and those kept.
std::mutex kept_mutex;
std::vector<std::unique_ptr<os::FolderWatch>> kept_watches;

// A share of the watches for one more look, if any is left.
bool take_watch_share() {
  std::size_t taken = idle_looks_watched.load();
  do {
    if (taken >= most_idle_looks_watched) return false;
  } while (!idle_looks_watched.compare_exchange_weak(taken, taken + 1));
  return true;
}

// A watch that another look gave back, with its share, or else a new one where a share is left.
std::unique_ptr<os::FolderWatch> take_watch() {
  {
    const std::lock_guard lock(kept_mutex);
    if (!kept_watches.empty()) {
      std::unique_ptr<os::FolderWatch> kept = std::move(kept_watches.back());
      kept_watches.pop_back();
      return kept;
    }
  }
  if (!take_watch_share()) return nullptr;
  auto opened = os::FolderWatch::open();
  if (opened) return std::make_unique<os::FolderWatch>(*std::move(opened));
  --idle_looks_watched;
  return nullptr;
}

}  // namespace

std::size_t idle_look_watches_held() { return idle_looks_watched; }

void IdleLook::GiveBack::operator()(os::FolderWatch* watch) const {
  std::unique_ptr<os::FolderWatch> given(watch);
  // A folder that is gone is no longer watched, and the call fails.
  if (watched > 0) std::ignore = given->remove(watched);
  {
    const std::lock_guard lock(kept_mutex);
    if (kept_watches.size() < idle_look_watches_kept) {
      kept_watches.push_back(std::move(given));
      return;
    }
  }
  given.reset();
  --idle_looks_watched;
}

IdleLook::IdleLook(Perch perch)
    : perch_(std::move(perch)), marker_(perch_.idle_file().filename()) {}
IdleLook::IdleLook(IdleLook&&) noexcept = default;
IdleLook::~IdleLook() = default;

bool IdleLook::is_idle() {
  if (!watch_) {
    // Watched before the marker is looked for, so that no change between the two goes untold.
    if (std::unique_ptr<os::FolderWatch> watch = take_watch()) {
      std::ignore = watch->take();  // What a kept one told of its last folder, its end included.
      const auto watched = watch->add_entries(perch_.dir());
      watch_ = std::unique_ptr<os::FolderWatch, GiveBack>(watch.release(),
                                                          GiveBack{watched.value_or(0)});
      if (!watched) watch_.reset();
    }
    idle_.reset();
  } else if (const auto changes = watch_->take(); !changes) {
    idle_.reset();
  } else {
    for (const os::FolderWatch::Change& change : *changes) {
      // A folder made again in its place is watched afresh at the next look.
      if (change.folder_gone) watch_.reset();
      if (change.folder_gone || change.name == marker_ || change.name.empty()) idle_.reset();
    }
  }
  if (!watch_) return is_idle_at(perch_);
  if (!idle_) idle_ = is_idle_at(perch_);
  return *idle_;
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

PerchActivity read_activity_at(const Perch& perch) {
  PerchActivity activity{.idle = is_idle_at(perch)};
  const std::string content = os::read_file(activity_file_at(perch)).value_or("");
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
