// The running process: its start, its end, and what it knows of itself and its machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

// 0 names no process.
using Pid = std::uint32_t;

// The exit status of a process that a bug or a failed print ended.
inline constexpr int fault_status = 101;

// The first thing main does. Notes when it began, ignores SIGPIPE, puts the null device in place
// of a closed standard stream, and notes the executable's path.
void init_process();
// When init_process began, in nanoseconds after boot, on the clock that the kernel times a
// process's start by: the process was made before then. None before it has run.
std::optional<std::uint64_t> began_since_boot_ns();

// Lets the main thread's stack grow to `bytes`, by raising the soft limit within the hard one. Call
// it before any other thread starts. Programs that we start get the limit that we were given back.
// Returns whether the stack may now grow so far.
bool allow_main_stack(std::size_t bytes);

// Lets this process open as many files as the hard limit allows, by raising the soft limit to it:
// a daemon holds a dozen descriptors for each session it hosts, and the usual soft limit of 1024
// would refuse the files of a send once some sixty sessions run. Call it before any other thread
// starts. Programs that we start get the limit that we were given back, as a program that uses
// select() needs.
void allow_open_files();

// Between fork and exec: gives the child the limits of stack and open files that this process was
// started with.
void restore_inherited_limits();

// From now on what this process creates gives no permission to group or others, whatever the umask
// that it was started with: what it keeps is its owner's alone from the moment it is made. Programs
// that it starts get that umask back, but for those that spawn is told keep this one.
void keep_files_private();
// Between fork and exec: gives the child the umask that this process was started with.
void restore_inherited_file_mask();
// That umask, for a file that the user asked for outside the state home.
mode_t inherited_file_mask();
// The bits that keep_files_private keeps from what the process creates: none before it, and none
// within an InheritedFileMask. What base/os makes asks the kernel for its mode without them, since
// a default access control list on the folder that it is made in sets the umask aside, and the
// mode asked for then bounds what the list gives; a folder that it makes keeps no such list.
mode_t kept_file_mask();

// Within its scope, what the process creates has the umask that it was started with: for the files
// and folders that a command makes where the user asked, outside the state home. The umask is the
// whole process's, so only a command's one thread at work uses it, never a daemon.
class InheritedFileMask {
 public:
  InheritedFileMask();
  InheritedFileMask(const InheritedFileMask&) = delete;
  InheritedFileMask& operator=(const InheritedFileMask&) = delete;
  ~InheritedFileMask();

 private:
  mode_t narrowed_;
  mode_t kept_;
};

// From now on a write to a closed pipe fails with broken_pipe. Children get the default back.
void ignore_sigpipe();

// Ends the process at once. No static destructor runs, since other threads may still be at work.
// A build with the address sanitizer checks for leaks first, as a normal exit would, unless the
// process was forked beside other threads, which the check could not stop.
[[noreturn]] void exit_process(int status);

// Where the executable was when the process started. After an update has replaced the file, this
// path names the new one.
const Result<Path>& executable_path();
// Whether the process runs the very file that this one was started from: the same build. False
// when that cannot be told.
bool runs_this_executable(Pid pid);

// Kept once asked; a child of fork asks again.
Pid own_pid();
Pid parent_pid();
// Whether the effective user is root.
bool is_root();
// Whether a process of this account may act as this one: it is of the effective user, or of root.
bool is_own_or_root(uid_t uid);

// The kernel's name for this machine, trimmed. None when it is blank or not UTF-8.
std::optional<std::string> host_name();

}  // namespace kiv::os
