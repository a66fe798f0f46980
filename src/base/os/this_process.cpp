#include "base/os/this_process.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
#include <dirent.h>
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#endif

#include "base/os/file.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::os {
namespace {

// Written only by allow_main_stack and allow_open_files, before other threads exist.
bool stack_limit_raised = false;
rlimit inherited_stack_limit{};
bool open_files_raised = false;
rlimit inherited_open_files{};
// What the umask was before keep_files_private narrowed it, or -1 before then.
std::atomic<int> given_file_mask = -1;
std::atomic<mode_t> kept_mask = 0;

// Else the next file opened would take the stream's number and receive what is printed.
void fill_closed_standard_streams() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The leak check knows every thread that the process was forked beside, and cannot stop them,
// since only the parent has them: it warns of each, into output that may be what the child is
// judged by, and could take for leaked what only their stacks hold. So a child of a process that
// ran other threads, and its own children, are not checked.
bool forked_beside_threads = false;
int threads_at_fork = 0;

int count_threads() {
  DIR* const tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  int count = 0;
  while (const dirent* const task = ::readdir(tasks)) count += task->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

[[maybe_unused]] const int forks_watched =
    ::pthread_atfork([] { threads_at_fork = count_threads(); }, nullptr,
                     [] { forked_beside_threads = forked_beside_threads || threads_at_fork > 1; });
#endif

std::optional<std::uint64_t> began_ns;  // By init_process.

}  // namespace

void init_process() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  began_ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
             static_cast<std::uint64_t>(now.tv_nsec);
  ignore_sigpipe();
  fill_closed_standard_streams();
  // An inherited SIG_IGN would make the kernel discard the exit statuses of our children.
  std::signal(SIGCHLD, SIG_DFL);
  executable_path();
}

std::optional<std::uint64_t> began_since_boot_ns() { return began_ns; }

bool allow_main_stack(std::size_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) return false;
  // The kernel checks the limit when the stack grows, not only when the program starts, and it
  // keeps a far larger gap below the stack than this.
  const rlimit raised{.rlim_cur = bytes, .rlim_max = limit.rlim_max};
  if (::setrlimit(RLIMIT_STACK, &raised) != 0) return false;
  inherited_stack_limit = limit;
  stack_limit_raised = true;
  return true;
}

void allow_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlimit raised{.rlim_cur = limit.rlim_max, .rlim_max = limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  inherited_open_files = limit;
  open_files_raised = true;
}

void restore_inherited_limits() {
  if (stack_limit_raised) ::setrlimit(RLIMIT_STACK, &inherited_stack_limit);
  if (open_files_raised) ::setrlimit(RLIMIT_NOFILE, &inherited_open_files);
}

void keep_files_private() {
  constexpr mode_t others = S_IRWXG | S_IRWXO;
  const mode_t given = ::umask(others);
  ::umask(given | others);
  kept_mask = given | others;
  int unset = -1;
  given_file_mask.compare_exchange_strong(unset, static_cast<int>(given));
}

void restore_inherited_file_mask() {
  if (const int given = given_file_mask.load(); given >= 0) {
    ::umask(static_cast<mode_t>(given));
  }
}

mode_t inherited_file_mask() {
  if (const int given = given_file_mask.load(); given >= 0) return static_cast<mode_t>(given);
  const mode_t mask = ::umask(S_IRWXG | S_IRWXO);
  ::umask(mask);
  return mask;
}

mode_t kept_file_mask() { return kept_mask.load(std::memory_order_relaxed); }

InheritedFileMask::InheritedFileMask()
    : narrowed_(::umask(inherited_file_mask())), kept_(kept_mask.exchange(0)) {}

InheritedFileMask::~InheritedFileMask() {
  ::umask(narrowed_);
  kept_mask = kept_;
}

// Every socket that the process makes asks for it, a daemon's for every connection: the kernel is
// asked once. Nothing in the process sets the default back; a child is given it as it starts.
void ignore_sigpipe() {
  static std::atomic<bool> ignored{false};
  if (ignored.load(std::memory_order_relaxed)) return;
  std::signal(SIGPIPE, SIG_IGN);
  ignored.store(true, std::memory_order_relaxed);
}

void exit_process(int status) {
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that the address sanitizer runs at exit, and every kiv process
  // ends here.
  if (!forked_beside_threads) __lsan_do_leak_check();
#endif
  ::_exit(status);
}

const Result<Path>& executable_path() {
  static const Result<Path> path = read_link("/proc/self/exe");
  return path;
}

// A running file cannot be written in place, so the same file is the same build.
bool runs_this_executable(Pid pid) {
  const Result<FileInfo> own = file_info(Path("/proc/self/exe"));
  const Result<FileInfo> theirs = file_info(Path(fmt::format("/proc/{}/exe", pid)));
  return own && theirs && own->is_same_file(*theirs);
}

namespace {

// The process's number, asked of the kernel once: the daemon asked for it several times on every
// request that it serves. Zero until asked.
std::atomic<Pid> kept_pid = 0;

// A child of fork has a number of its own. One of vfork or clone runs no handler, and execs without
// asking.
void forget_kept_pid() { kept_pid.store(0, std::memory_order_relaxed); }

}  // namespace

Pid own_pid() {
  if (const Pid kept = kept_pid.load(std::memory_order_relaxed); kept != 0) return kept;
  // Before the first number is kept, so that no fork can copy one unseen by the handler.
  static const bool heeds_forks = ::pthread_atfork(nullptr, nullptr, forget_kept_pid) == 0;
  const auto pid = static_cast<Pid>(::getpid());
  if (heeds_forks) kept_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

Pid parent_pid() { return ::getppid(); }

bool is_root() { return ::geteuid() == 0; }

bool is_own_or_root(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::optional<std::string> host_name() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  const std::string_view name = text::trim(names.nodename);
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace kiv::os
