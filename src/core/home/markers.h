// Small notes left in a perch. A failed write is ignored, and an unreadable note counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/folder_watch.h"
#include "core/home/home.h"
#include "core/home/perch.h"

namespace kiv::home {

// The idle marker alone says whether an endpoint is idle. The activity stamp only dates the last
// change, and is ignored while it disagrees with the marker.
struct PerchActivity {
  bool idle = false;
  std::optional<std::uint64_t> since_ms;

  bool operator==(const PerchActivity&) const = default;
};

bool is_idle_at(const Perch& perch);
// When a report was made: in clock ticks after boot, as the kernel times the start of the process
// that made it (os::process_started_at), and where that process noted it, when it began its own
// code, in nanoseconds after boot on the same clock. The process was made no later than that, and
// in that tick or after it.
struct ReportMade {
  std::uint64_t ticks = 0;
  std::optional<std::uint64_t> began_ns;

  bool operator==(const ReportMade&) const = default;
};
// Makes the idle marker, which says when the report that made it was made, its ticks and then its
// nanoseconds: a report that was on its way as a key was typed to the program was made before the
// program could act on that key, and is no answer to it. A tick is 10 ms, in which a key is typed
// and answered as often as not, so that only the nanoseconds tell a report begun just before the
// key from one begun after it. Readers who only ask whether the marker is there need read no
// further; one that knows of the ticks alone finds no number in it, and takes the report as one
// that does not say when it was made.
Result<> mark_idle_at(const Perch& perch, ReportMade made);
struct IdleReportMade {
  bool there = true;
  bool being_written = false;      // Empty: its writer has yet to write what it says.
  std::optional<ReportMade> made;  // None where it says something else.
};
IdleReportMade idle_report_made_at(const Perch& perch);

// The same, for one who asks again and again: the marker is looked for again only once the
// kernel has told of a change to the perch's entries since, or could not tell. For one thread.
class IdleLook {
 public:
  explicit IdleLook(Perch perch);
  IdleLook(IdleLook&&) noexcept;
  ~IdleLook();

  bool is_idle();
  // Gives its watch back for the next look, as its end does; its next look takes one up again.
  void give_back();
  // Readable once the marker may have been made or removed since the last look. None until the
  // first look, and where the folder is not watched: each look then goes to the disk.
  std::optional<os::FdRef> change_fd() const;

 private:
  Perch perch_;
  Path marker_file_;    // Made once, for the looks of a whole turn.
  std::string marker_;  // The marker's name in the folder.
  // Keeps the watch for the next look, where few are kept, with its folder still watched: the
  // next look at the same folder takes it up as it is, and another's points it at its own.
  struct GiveBack {
    void operator()(os::FolderWatch* watch) const;
    int watched;  // The folder's number in the watch, which the kernel counts from 1; else 0.
    // As it is spelled: compared and copied at each turn, its text costs less than its path.
    std::string folder;
    std::optional<bool> idle;  // What the look knew at its last take, for the next look.
  };
  void follow(const os::FolderWatch::Change& change);
  // None where the folder cannot be watched, or others hold all the watches.
  std::unique_ptr<os::FolderWatch, GiveBack> watch_;
  std::optional<bool> idle_;  // None once it may have changed.
};
// At most this many IdleLooks of a process watch at once, since each holds one of the account's
// inotify instances, which are few (128 on many systems) and which its other programs need too.
// Those past them look for the marker each time that they are asked.
inline constexpr std::size_t most_idle_looks_watched = 16;
// Of those, the watches that looks have given back and that wait for the next: a watch costs the
// kernel far more to make and end than to point at another folder, and a session's turns follow
// one another all day.
inline constexpr std::size_t idle_look_watches_kept = 4;
// The account's inotify instances that the looks hold now, in use or kept.
std::size_t idle_look_watches_held();
// "idle" or "busy".
std::string_view activity_label_at(const Perch& perch);
void stamp_activity_at(const Perch& perch, bool idle, std::uint64_t at_ms);
// When the endpoint last turned busy, kept apart from the activity stamp, which an idle report
// after it replaces: one who looks late still finds that the program went to work since a time.
void stamp_last_busy_at(const Perch& perch, std::uint64_t at_ms);
std::optional<std::uint64_t> last_busy_at(const Perch& perch);
PerchActivity read_activity_at(const Perch& perch);
// The same, for one who has just looked at the marker: only the stamp is read.
PerchActivity read_activity_at(const Perch& perch, bool idle);

// One for the whole node: while it exists, some endpoint has turned busy or idle unobserved.
Path flip_marker_path(const Home& home);
void request_flip_observation(const Home& home);

// Leaves a text for the endpoint's next session. The first text stays until it is taken.
void record_boundary_echo(const Perch& perch, std::string_view echo);
// Removes the text and gives it trimmed; none when it is blank.
std::optional<std::string> take_boundary_echo_at(const Perch& perch);

}  // namespace kiv::home
