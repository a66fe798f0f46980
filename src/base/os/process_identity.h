// Questions about any process, answered afresh from /proc. A pid alone proves nothing, since it is
// used again; with its start time it names one process for good. Pid 0 names none.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/os/fd.h"
#include "base/os/path.h"
#include "base/os/this_process.h"

namespace kiv::os {

struct ProcessIdentity {
  enum class State {
    present,
    gone,     // Provably.
    unknown,  // /proc cannot be read, which proves nothing.
  };

  State state = State::unknown;
  std::uint64_t started_at = 0;  // When present.

  // The state of a remembered process: gone also when its pid now has another start time.
  State given_start(std::optional<std::uint64_t> recorded) const {
    return state == State::present && recorded && recorded != started_at ? State::gone : state;
  }
  bool operator==(const ProcessIdentity&) const = default;
};

ProcessIdentity process_identity(Pid pid);

enum class Existence { yes, no, unknown };

// Whether it is in the process table, as a zombie still is.
Existence process_exists(Pid pid);
// Neither a zombie is, nor a process that we may not signal.
bool is_process_alive(Pid pid);
bool provably_gone(Pid pid);

// In clock ticks after boot.
std::optional<std::uint64_t> process_started_at(Pid pid);
// Now, in the same ticks: a process that started at or after the tick that this gives was made no
// earlier than the tick began.
std::uint64_t ticks_since_boot();
// Now, after boot, in those ticks and in nanoseconds, from one reading of the clock.
struct SinceBoot {
  std::uint64_t ticks = 0;
  std::uint64_t ns = 0;
};
SinceBoot since_boot();
struct ProcessOrigin {
  std::uint64_t started_at = 0;  // As above.
  Pid parent = 0;
};
// Both from one reading.
std::optional<ProcessOrigin> process_origin(Pid pid);
// A process read once, by a file of its own that is kept open: the file stays with the process that
// had the id when it was opened, and reads nothing once that one has been reaped, so that what is
// read again through it is never another's, even where the id has been given to another process.
class HeldProcess {
 public:
  // None when it cannot be read.
  static std::optional<HeldProcess> open(Pid pid);
  // The process that `handle` (its pidfd) stands for, which had the id `pid` as it was handed:
  // read by a question to the kernel (Linux 6.13), with no file of /proc opened. Its start time is
  // not read, and is 0: the handle itself names the one process for good. None when the process
  // has been reaped since, when the handle is of another id, and where the kernel cannot answer.
  static std::optional<HeldProcess> of_handle(Fd handle, Pid pid);
  // The process that has the id now, held by a handle of it, as of_handle holds it; none where the
  // kernel gives no such handle, or cannot be asked of it.
  static std::optional<HeldProcess> open_handle(Pid pid);

  Pid pid() const { return pid_; }
  const ProcessOrigin& origin() const { return origin_; }
  // What its file shows now, while the process that was read first is still there, a zombie too:
  // its parent may have changed since.
  std::optional<ProcessOrigin> now() const;
  bool is_still_there() const { return now().has_value(); }

 private:
  HeldProcess(Pid pid, Fd file, ProcessOrigin origin, bool is_handle)
      : pid_(pid), file_(std::move(file)), origin_(origin), is_handle_(is_handle) {}

  Pid pid_;
  Fd file_;  // Its stat file in /proc, or its handle.
  ProcessOrigin origin_;
  bool is_handle_;
};
// The ancestries of processes that ask again and again, such as the senders that a daemon serves,
// walked as ancestry_from walks them. Each ancestor is held (HeldProcess) once it has been read, so
// that it is read again without opening its file: their ancestors are mostly the same few shells
// and programs. One that has been reaped is let go, and its id read afresh. For any thread.
class KeptAncestry {
 public:
  std::vector<Pid> from(Pid parent);

 private:
  std::optional<Pid> parent_of(Pid pid);

  std::mutex mutex_;
  std::unordered_map<Pid, HeldProcess> held_;
};

// In milliseconds since the Unix epoch.
std::optional<std::uint64_t> boot_instant_ms();
// Differs from one boot to the next and, unlike that instant, does not move when the clock is set.
std::optional<std::string> boot_id();

std::optional<Path> exe_path(Pid pid);
std::optional<std::string> exe_basename(Pid pid);
// The arguments that are not empty, joined by spaces.
std::optional<std::string> process_cmdline(Pid pid);

std::optional<Pid> parent_pid_of(Pid pid);
// The process group that it is in, while it lives.
std::optional<Pid> process_group_of(Pid pid);
// The session that it is in, while it lives.
std::optional<Pid> session_of(Pid pid);
// The processes of the session that `leader` leads, whatever their process groups.
std::vector<Pid> session_members(Pid leader);
// Our own ancestors, nearest first, at most 40.
std::vector<Pid> process_ancestry();
// The same, from the parent of a process that was read before.
std::vector<Pid> ancestry_from(Pid parent);
// The variables that the process was started with (a later change of its own is not seen), as far
// as they are readable: a process of another account's is not. None when it cannot be read.
std::optional<std::map<std::string, std::string, std::less<>>> process_environment(Pid pid);
// Those of `names` that it was started with, read as process_environment reads them, in the order
// of `names`, each none where it has no such variable: the rest are passed over unparsed. None when
// its variables cannot be read.
std::optional<std::vector<std::optional<std::string>>> process_variables(
    Pid pid, std::span<const std::string_view> names);
// Children before grandchildren.
std::vector<Pid> process_descendants(Pid pid);
// What the process's first thread has read so far, of whatever it read: its own reads alone, not
// its other threads' nor those of the children that it has reaped.
struct ReadCounts {
  std::uint64_t bytes = 0;  // `rchar`
  std::uint64_t calls = 0;  // `syscr`: every read, those that brought nothing too.
};
// Reads them again and again from one process's file, kept open: where the counts of another
// process are asked, or those of the one that it holds are no longer there, it opens the file of
// the process that has the id now. A file kept open stays with its process, which holds its id
// until it is reaped, and then reads nothing: it never gives another's counts. For one thread at a
// time.
class ReadCounter {
 public:
  // None where they cannot be read, as another account's process's cannot.
  std::optional<ReadCounts> of(Pid pid);
  // Those of the process whose file it holds, while that one is there: none once it has been
  // reaped, as where no file is held, however the id is used since.
  std::optional<ReadCounts> again();

 private:
  Pid pid_ = 0;
  std::optional<Fd> file_;  // Of `pid_`.
};
// The children of one process, of any of its threads, read again and again from its files kept
// open, as a ReadCounter reads its counts: its first thread's children, and its folder of threads,
// whose count tells whether the first is alone. Where another process is asked of, or the one whose
// files it holds is gone, it opens those of the process that has the id now. For one thread at a
// time.
class ChildLister {
 public:
  // None where they cannot be read.
  std::optional<std::vector<Pid>> of(Pid pid);

 private:
  Pid pid_ = 0;
  std::optional<Fd> threads_;   // Of `pid_`: its folder of threads.
  std::optional<Fd> children_;  // Of its first thread.
};
// Whether one of the process's descriptors is open on `path`, by the name that the kernel gives
// it; false where they cannot be read.
bool holds_open(Pid pid, std::string_view path);

// SIGKILL, errors ignored; a tree's deepest processes first. Callers have nothing to reap: each
// child of ours is reaped by its Child, which keeps the exit status for whoever waits on it.
void kill_pid(Pid pid);
void kill_pid_tree(Pid pid);
// The group that the process leads, and the process itself, which may have left it.
void kill_pid_group(Pid pid);
// SIGHUP, as the closing of its terminal sends, to the same; errors ignored.
void hang_up_pid_group(Pid pid);

}  // namespace kiv::os
