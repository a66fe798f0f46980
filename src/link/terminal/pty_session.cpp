#include "link/terminal/pty_session.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/spawn.h"
#include "base/os/user.h"
#include "base/text/recast.h"
#include "base/text/split.h"
#include "link/terminal/pty_master.h"

namespace kiv::terminal {
namespace {

template <class T>
SurfaceResult<T> as_io(Result<T> result) {
  return recast(std::move(result), [](const Error& error) {
    return fail(SurfaceFault::io, "surface i/o failed: {}", error);
  });
}

Result<> set_size(os::FdRef master, Size size) {
  if (size.rows > longest_side || size.cols > longest_side) {
    return fail(ErrorKind::invalid_input, "a terminal of {}x{} is too large (at most {} a side)",
                size.rows, size.cols, longest_side);
  }
  const winsize window{size.rows, size.cols, size.pixel_width, size.pixel_height};
  return os::checked(::ioctl(master.get(), TIOCSWINSZ, &window));
}

struct PtyPair {
  std::shared_ptr<PtyMaster> master;
  os::Fd slave;
  std::string slave_name;
};

// The reads of every session's terminal, as the kernel tells of them, in one watch: an account
// has few. Where the kernel dropped some, fewer are counted, never more. Reads through /dev/tty,
// the name by which a process opens its controlling terminal whichever that is, are told of that
// name alone, and counted apart, for every terminal at once, as are its opens: a process that held
// it open at none when it was last seen holds it open still where nobody has opened it since.
class TerminalReads {
 public:
  static TerminalReads& shared() {
    static TerminalReads reads;
    return reads;
  }

  std::optional<int> watch(const std::string& terminal) {
    if (!fd_) return std::nullopt;
    const std::lock_guard lock(mutex_);
    const int number = ::inotify_add_watch(fd_->get(), terminal.c_str(), IN_ACCESS);
    if (number < 0) return std::nullopt;
    counts_[number] = 0;
    return number;
  }

  void forget(int number) {
    const std::lock_guard lock(mutex_);
    counts_.erase(number);
    if (fd_) ::inotify_rm_watch(fd_->get(), number);
  }

  std::optional<std::uint64_t> count(int number) {
    const std::lock_guard lock(mutex_);
    take();
    const auto found = counts_.find(number);
    return found != counts_.end() ? std::optional(found->second) : std::nullopt;
  }

  std::optional<std::uint64_t> controlling_count() {
    const std::lock_guard lock(mutex_);
    if (controlling_watch_ < 0) return std::nullopt;
    take();
    return controlling_count_;
  }

  bool watches_controlling() const { return controlling_watch_ >= 0; }

  std::optional<std::uint64_t> controlling_opens() {
    const std::lock_guard lock(mutex_);
    if (controlling_watch_ < 0) return std::nullopt;
    take();
    return controlling_opens_;
  }

  PtySession::ReadCounts counts_of(const int* number) {
    if (!fd_) return {};
    const std::lock_guard lock(mutex_);
    take();
    PtySession::ReadCounts counts;
    if (number) {
      if (const auto found = counts_.find(*number); found != counts_.end()) {
        counts.program = found->second;
      }
    }
    if (controlling_watch_ >= 0) {
      counts.controlling = controlling_count_;
      counts.controlling_opens = controlling_opens_;
    }
    return counts;
  }

 private:
  TerminalReads() {
    if (auto made = os::owned(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))) fd_ = *std::move(made);
    if (fd_) controlling_watch_ = ::inotify_add_watch(fd_->get(), "/dev/tty", IN_ACCESS | IN_OPEN);
  }

  // A read gives every event that it has room for: one that leaves room for the longest has
  // emptied the queue, and a further read would find nothing.
  void take() {
    alignas(inotify_event) std::array<char, 16 << 10> buffer;
    constexpr std::size_t longest_event = sizeof(inotify_event) + NAME_MAX + 1;
    std::size_t got = 0;
    do {
      const ssize_t count = ::read(fd_->get(), buffer.data(), buffer.size());
      if (count <= 0) return;
      got = static_cast<std::size_t>(count);
      for (std::size_t at = 0; at + sizeof(inotify_event) <= got;) {
        inotify_event event;
        std::memcpy(&event, buffer.data() + at, sizeof event);
        at += sizeof event + event.len;
        // Events lost may have been opens, or reads: none may pass for no read at all.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
          ++controlling_opens_;
          ++controlling_count_;
          for (auto& [watch, reads] : counts_) ++reads;
        }
        if (event.wd == controlling_watch_ && (event.mask & IN_OPEN) != 0) ++controlling_opens_;
        if ((event.mask & IN_ACCESS) == 0) continue;
        if (event.wd == controlling_watch_) {
          ++controlling_count_;
          continue;
        }
        if (const auto found = counts_.find(event.wd); found != counts_.end()) ++found->second;
      }
    } while (buffer.size() - got < longest_event);
  }

  std::optional<os::Fd> fd_;
  std::mutex mutex_;
  std::unordered_map<int, std::uint64_t> counts_;
  int controlling_watch_ = -1;
  std::uint64_t controlling_count_ = 0;
  std::uint64_t controlling_opens_ = 0;
};

Result<PtyPair> open_pty(Size size) {
  os::Fd master = KIV_TRY(os::open_file("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK));
  KIV_TRY(set_size(master, size));
  const int packet_mode = 1;
  KIV_TRY(os::checked(::ioctl(master.get(), TIOCPKT, &packet_mode)));
  KIV_TRY(os::checked(::unlockpt(master.get())));
  std::array<char, 64> name{};
  if (const int code = ::ptsname_r(master.get(), name.data(), name.size())) {
    return fail(os_error(code));
  }
  os::Fd slave = KIV_TRY(os::open_file(name.data(), O_RDWR | O_NOCTTY));
  os::Waker waker = KIV_TRY(os::Waker::create());
  return PtyPair{std::make_shared<PtyMaster>(std::move(master), std::move(waker)), std::move(slave),
                 name.data()};
}

bool may_execute(const Path& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string explain_refusal(const os::Program& program, const Error& error) {
  const bool denied_program =
      error.kind == ErrorKind::permission_denied && (!program.cwd || may_execute(*program.cwd));
  if (error.kind != ErrorKind::not_found && !denied_program) return error.text;
  return fmt::format("Unable to spawn {} because it doesn't exist on the filesystem {}",
                     program.name,
                     program.name.contains('/') ? fmt::format("or is not executable ({})", error)
                                                : "and was not found in PATH");
}

std::string login_shell(const os::User& user) {
  return os::is_file(user.shell) && may_execute(user.shell) ? user.shell : "/bin/sh";
}

Path starting_directory(const std::optional<std::string>& wanted, const os::User& user) {
  for (const auto& candidate : {wanted, os::env("HOME"), std::optional(user.home)}) {
    if (candidate && os::is_directory(*candidate)) return *candidate;
  }
  return "/";
}

// Our side answers for the program's modes as it does for its process group.
std::string keys_signalled(int master, bool only_flushing) {
  termios modes{};
  if (::tcgetattr(master, &modes) != 0) return {};
  if ((modes.c_lflag & ISIG) == 0 || (only_flushing && (modes.c_lflag & NOFLSH) != 0)) return {};
  std::string keys;
  for (const cc_t key : {modes.c_cc[VINTR], modes.c_cc[VQUIT], modes.c_cc[VSUSP]}) {
    if (key != _POSIX_VDISABLE) keys += static_cast<char>(key);
  }
  return keys;
}

}  // namespace

PtySession::PtySession(std::shared_ptr<PtyMaster> master, os::Child child,
                       const std::string& slave_name)
    : master_(std::move(master)), child_(std::move(child)) {
  struct stat program_side{};
  if (::stat(slave_name.c_str(), &program_side) == 0) program_side_device_ = program_side.st_rdev;
  if (const std::optional<int> number = TerminalReads::shared().watch(slave_name)) {
    reads_watch_ = std::shared_ptr<const int>(new int(*number), [](const int* watched) {
      TerminalReads::shared().forget(*watched);
      delete watched;
    });
  }
}

SurfaceResult<PtySession> PtySession::spawn_program_in_env(
    std::string program, std::vector<std::string> args, Size size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env) {
  const os::User user = os::find_user(::getuid()).value_or(os::User{});
  os::Program command{.name = std::move(program),
                      .args = std::move(args),
                      .cwd = starting_directory(cwd, user),
                      .env = {{"SHELL", login_shell(user)}}};
  for (const auto& [name, value] : env) command.env.push_back({name, value});
  return spawn(size, command);
}

SurfaceResult<PtySession> PtySession::spawn(Size size, const os::Program& program) {
  auto pty = open_pty(size);
  if (!pty) return fail(SurfaceFault::open, "failed to open a pty: {}", pty.error());

  // Our copy of the slave closes on return, so that the output ends when the program's do.
  const os::FdRef slave = pty->slave;
  auto child =
      os::spawn(program, {.in = slave, .out = slave, .err = slave, .leads = os::Leads::terminal});
  if (!child) {
    return fail(SurfaceFault::spawn, "failed to spawn a child under the pty: {}",
                explain_refusal(program, child.error()));
  }
  return PtySession(std::move(pty->master), *std::move(child), pty->slave_name);
}

SurfaceResult<> PtySession::write_input(std::string_view bytes) const {
  return as_io(master_->write_input(bytes, child_.fd()));
}

bool PtySession::try_write_input(std::string_view bytes) const {
  return master_->try_write_input(bytes);
}

SurfaceResult<std::size_t> PtySession::unread_input() const {
  return as_io(master_->unread_input());
}

std::uint64_t PtySession::input_flushes() const { return master_->input_flushes(); }

std::uint64_t PtySession::input_flushes_counted() const { return master_->input_flushes_counted(); }

std::uint64_t PtySession::input_written() const { return master_->input_written(); }

std::string PtySession::signal_keys() const { return keys_signalled(master_->fd().get(), false); }

std::string PtySession::flushing_keys() const { return keys_signalled(master_->fd().get(), true); }

// A process's ignored signals are a mask in hexadecimal in its status, bit n-1 for signal n.
std::string PtySession::heeded_signal_keys() const {
  termios modes{};
  if (::tcgetattr(master_->fd().get(), &modes) != 0 || (modes.c_lflag & ISIG) == 0) return {};
  std::uint64_t ignored = 0;
  if (const std::optional<os::Pid> program = foreground_program()) {
    const std::string status =
        os::read_file(Path(fmt::format("/proc/{}/status", *program)), 4096).value_or("");
    constexpr std::string_view field = "\nSigIgn:\t";
    if (const std::size_t at = status.find(field); at != std::string::npos) {
      ignored = std::strtoull(status.c_str() + at + field.size(), nullptr, 16);
    }
  }
  std::string keys;
  for (const auto& [slot, signal] :
       {std::pair{VINTR, SIGINT}, {VQUIT, SIGQUIT}, {VSUSP, SIGTSTP}}) {
    const cc_t key = modes.c_cc[slot];
    if (key != _POSIX_VDISABLE && (ignored & (std::uint64_t{1} << (signal - 1))) == 0) {
      keys += static_cast<char>(key);
    }
  }
  return keys;
}

bool PtySession::gives_whole_lines() const {
  termios modes{};
  return ::tcgetattr(master_->fd().get(), &modes) != 0 || (modes.c_lflag & ICANON) != 0;
}

std::optional<std::uint64_t> PtySession::program_reads() const {
  return reads_watch_ ? TerminalReads::shared().count(*reads_watch_) : std::nullopt;
}

PtySession::ReadCounts PtySession::read_counts() const {
  return TerminalReads::shared().counts_of(reads_watch_.get());
}

std::optional<std::uint64_t> PtySession::controlling_terminal_reads() {
  return TerminalReads::shared().controlling_count();
}

std::optional<std::uint64_t> PtySession::controlling_terminal_opens() {
  return TerminalReads::shared().controlling_opens();
}

bool PtySession::watches_controlling_terminal() {
  return TerminalReads::shared().watches_controlling();
}

// Asked of our side, which answers for the program's without opening it.
std::optional<os::Pid> PtySession::foreground_group() const {
  pid_t group = 0;
  if (::ioctl(master_->fd().get(), TIOCGPGRP, &group) != 0 || group <= 0) return std::nullopt;
  return static_cast<os::Pid>(group);
}

namespace {

// The children of the process, of any of its threads.
std::vector<os::Pid> children_of(os::Pid process) {
  std::vector<os::Pid> found;
  const Result<std::vector<os::DirectoryEntry>> threads =
      os::list_directory(Path(fmt::format("/proc/{}/task", process)));
  if (!threads) return found;
  for (const os::DirectoryEntry& thread : *threads) {
    const std::string children = os::read_file(thread.path / "children", 4096).value_or("");
    for (const std::string_view child : text::split_whitespace(children)) {
      found.push_back(static_cast<os::Pid>(std::strtol(std::string(child).c_str(), nullptr, 10)));
    }
  }
  return found;
}

// Those of the children that are in the terminal's foreground group, as a report that the program
// runs and waits for is: the interrupt would reach it too. A helper in a session of its own is not.
std::vector<os::Pid> in_foreground(const std::vector<os::Pid>& children, os::Pid group) {
  std::vector<os::Pid> found;
  for (const os::Pid child : children) {
    // After the name, in its parentheses: the state, the parent and the process group.
    const std::string stat =
        os::read_file(Path(fmt::format("/proc/{}/stat", child)), 1024).value_or("");
    const std::size_t named = stat.rfind(')');
    if (named == std::string::npos) continue;
    const text::Pieces fields = text::split_whitespace(std::string_view(stat).substr(named + 1));
    if (fields.size() > 2 && fields[2] == fmt::to_string(group)) found.push_back(child);
  }
  return found;
}

std::vector<os::Pid> foreground_children(os::Pid process, os::Pid group) {
  return in_foreground(children_of(process), group);
}

bool runs_in_foreground(os::Pid process, os::Pid group) {
  return !foreground_children(process, group).empty();
}

}  // namespace

namespace {

// The calls that wait for input, by this machine's numbers: read, readv, and a poll, a select or an
// epoll wait of any kind. Of those, the reads, whose descriptor tells what they read; the polls,
// which name their descriptors in an array of the process's memory; the selects, in a set there;
// and the epoll waits, in an epoll descriptor of theirs. And the calls that wait for a child to
// end.
#if defined(__x86_64__)
constexpr std::array<std::string_view, 9> input_waits = {"0",   "19",  "7",   "23", "232",
                                                         "270", "271", "281", "441"};
constexpr std::array<std::string_view, 2> descriptor_reads = {"0", "19"};
constexpr std::array<std::string_view, 2> polls = {"7", "271"};
constexpr std::array<std::string_view, 2> selects = {"23", "270"};
constexpr std::array<std::string_view, 3> epoll_waits = {"232", "281", "441"};
constexpr std::array<std::string_view, 2> child_waits = {"61", "247"};
#elif defined(__aarch64__)
constexpr std::array<std::string_view, 6> input_waits = {"63", "65", "72", "73", "22", "441"};
constexpr std::array<std::string_view, 2> descriptor_reads = {"63", "65"};
constexpr std::array<std::string_view, 1> polls = {"73"};
constexpr std::array<std::string_view, 1> selects = {"72"};
constexpr std::array<std::string_view, 2> epoll_waits = {"22", "441"};
constexpr std::array<std::string_view, 2> child_waits = {"260", "95"};
#else
constexpr std::array<std::string_view, 0> input_waits = {};
constexpr std::array<std::string_view, 0> descriptor_reads = {};
constexpr std::array<std::string_view, 0> polls = {};
constexpr std::array<std::string_view, 0> selects = {};
constexpr std::array<std::string_view, 0> epoll_waits = {};
constexpr std::array<std::string_view, 0> child_waits = {};
#endif

std::string_view call_number(std::string_view call) {
  return call.substr(0, call.find_first_of(" \n"));
}

// A thread of the process that sleeps in such a call, with the call as the kernel shows it: its
// number, its arguments and where the thread stands ("running", or -1 outside one, otherwise). A
// program may read its terminal from a thread of its own while its first waits for that thread.
struct InputWait {
  Path thread;
  std::string call;
};

// The first thread in such a call, or an empty wait where none is; none where no thread's call
// can be read.
std::optional<InputWait> input_wait(os::Pid process) {
  const Path tasks(fmt::format("/proc/{}/task", process));
  const Result<std::vector<os::DirectoryEntry>> threads = os::list_directory(tasks);
  if (!threads) return std::nullopt;
  bool told = false;
  for (const os::DirectoryEntry& thread : *threads) {
    Result<std::string> call = os::read_file(thread.path / "syscall", 256);
    if (!call || call->empty()) continue;
    told = true;
    if (std::ranges::find(input_waits, call_number(*call)) != input_waits.end()) {
      return InputWait{thread.path, *std::move(call)};
    }
  }
  if (!told) return std::nullopt;
  return InputWait{};
}

// The process that a wrapper runs and waits for, as an adapter's script does that runs the agent
// without `exec`: one child in the foreground group, with the wrapper's first thread waiting for a
// child to end. None where the process is no such wrapper.
std::optional<os::Pid> wrapped_program(os::Pid process, const std::vector<os::Pid>& children) {
  if (children.size() != 1) return std::nullopt;
  const std::string call =
      os::read_file(Path(fmt::format("/proc/{}/syscall", process)), 256).value_or("");
  if (std::ranges::find(child_waits, call_number(call)) == child_waits.end()) return std::nullopt;
  return children.front();
}

// The leader of the group, or the program that it runs as a wrapper, through a few wrappers; and
// whether the walk found it running a child in the foreground, as a wrapper does. The children
// that tell whether a process wraps another tell that too, so the walk looks at each process once.
// The leader's are read through `leader` where one is given, which keeps its files open.
PtySession::GroupProgram program_in(os::Pid group, os::ChildLister* leader = nullptr) {
  constexpr int most_wrappers = 4;
  os::Pid program = group;
  for (int wrappers = 0; wrappers < most_wrappers; ++wrappers) {
    const std::vector<os::Pid> children =
        in_foreground(leader && wrappers == 0 ? leader->of(program).value_or(std::vector<os::Pid>{})
                                              : children_of(program),
                      group);
    const std::optional<os::Pid> wrapped = wrapped_program(program, children);
    if (!wrapped) return {.program = program, .may_wrap = !children.empty()};
    program = *wrapped;
  }
  return {.program = program, .may_wrap = runs_in_foreground(program, group)};
}

// Whether the process's descriptor is the terminal, by its own name or by /dev/tty.
bool is_terminal(os::Pid process, std::uint64_t descriptor, std::uint64_t terminal) {
  struct stat opened{};
  if (::stat(fmt::format("/proc/{}/fd/{}", process, descriptor).c_str(), &opened) != 0) {
    return false;
  }
  return S_ISCHR(opened.st_mode) && (opened.st_rdev == terminal || opened.st_rdev == makedev(5, 0));
}

// `size` bytes of the process's memory at `address`, read as a debugger reads them: none where we
// may not, as of another account's process, or where it holds fewer there.
std::optional<std::string> memory_at(os::Pid process, std::uint64_t address, std::size_t size) {
  const Result<os::Fd> memory = os::open_file(Path(fmt::format("/proc/{}/mem", process)));
  if (!memory) return std::nullopt;
  std::string bytes(size, '\0');
  const ssize_t got = ::pread(memory->get(), bytes.data(), size, static_cast<off_t>(address));
  if (got < 0 || static_cast<std::size_t>(got) != size) return std::nullopt;
  return bytes;
}

// The descriptors that an epoll descriptor of the process waits to read, as the kernel lists them.
bool epoll_reads_terminal(os::Pid process, std::uint64_t epoll, std::uint64_t terminal) {
  const std::string listed =
      os::read_file(Path(fmt::format("/proc/{}/fdinfo/{}", process, epoll)), 64 << 10).value_or("");
  for (const std::string_view line : text::lines(listed)) {
    // "tfd: 0 events: 19 data: ...", the events in hexadecimal.
    const text::Pieces fields = text::split_whitespace(line);
    if (fields.size() < 4 || fields[0] != "tfd:" || fields[2] != "events:") continue;
    const std::uint64_t events = std::strtoull(std::string(fields[3]).c_str(), nullptr, 16);
    const std::uint64_t descriptor = std::strtoull(std::string(fields[1]).c_str(), nullptr, 10);
    if ((events & EPOLLIN) != 0 && is_terminal(process, descriptor, terminal)) return true;
  }
  return false;
}

// Whether the call waits for input from the terminal: a read of it, or a poll, a select or an epoll
// wait of which it is one of the descriptors read. A program that a wrapper runs may be waiting for
// anything else, as the report that it runs and waits for has it read the daemon's answer.
bool waits_on_terminal(os::Pid process, std::string_view call, std::uint64_t terminal) {
  const text::Pieces fields = text::split_whitespace(call);
  if (fields.size() < 3) return false;
  const auto argument = [&](std::size_t at) {
    return std::strtoull(std::string(fields[at + 1]).c_str(), nullptr, 16);
  };
  const std::string_view number = call_number(call);
  const auto among = [&](const auto& calls) {
    return std::ranges::find(calls, number) != calls.end();
  };
  if (among(descriptor_reads)) return is_terminal(process, argument(0), terminal);
  if (among(epoll_waits)) return epoll_reads_terminal(process, argument(0), terminal);
  // The kernel takes no more descriptors than these at once.
  constexpr std::uint64_t most_descriptors = 1024;
  if (among(polls)) {
    const std::uint64_t count = argument(1);
    if (count == 0 || count > most_descriptors) return false;
    const std::optional<std::string> array =
        memory_at(process, argument(0), count * sizeof(pollfd));
    if (!array) return false;
    for (std::uint64_t at = 0; at < count; ++at) {
      pollfd polled{};
      std::memcpy(&polled, array->data() + at * sizeof polled, sizeof polled);
      if (polled.fd >= 0 && (polled.events & (POLLIN | POLLRDNORM)) != 0 &&
          is_terminal(process, static_cast<std::uint64_t>(polled.fd), terminal)) {
        return true;
      }
    }
    return false;
  }
  if (among(selects)) {
    const std::uint64_t count = argument(0), address = argument(1);
    if (count == 0 || count > most_descriptors || address == 0) return false;
    constexpr std::uint64_t word_bits = sizeof(unsigned long) * CHAR_BIT;
    const std::uint64_t words = (count + word_bits - 1) / word_bits;
    const std::optional<std::string> set =
        memory_at(process, address, words * sizeof(unsigned long));
    if (!set) return false;
    for (std::uint64_t descriptor = 0; descriptor < count; ++descriptor) {
      unsigned long word = 0;
      std::memcpy(&word, set->data() + descriptor / word_bits * sizeof word, sizeof word);
      if ((word >> (descriptor % word_bits) & 1) != 0 &&
          is_terminal(process, descriptor, terminal)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// A program that waits for a child of its own sleeps in a poll of the child's pipes, and may reap
// the child and go on to other work between one look and the next: seen in that poll, and then
// with no child, it would pass for one asleep in its read. So it sleeps in its read only where no
// child of its runs in the foreground on either side of its call, and its thread is still in the
// same call after the second look.
//
// A wrapper that waits for the program, as an adapter's script does, is looked through: the
// program that it runs sleeps in its read where it waits on the terminal, in a read of it, or in a
// poll, a select or an epoll wait that has it among what it reads, as a line editor waits. One of
// anything else may be of the report that it runs.
std::optional<bool> PtySession::program_awaits_input() const {
  const std::optional<std::string> call = call_awaited(false);
  if (!call) return std::nullopt;
  return !call->empty();
}

std::optional<std::string> PtySession::awaited_call() const { return call_awaited(true); }

std::optional<std::string> PtySession::call_awaited(bool of_terminal) const {
  if (input_waits.empty()) return std::nullopt;
  const std::optional<os::Pid> group = foreground_group();
  if (!group) return std::nullopt;
  const auto [program, runs_child] = program_in(*group);
  const bool wrapped = program != *group;
  if (runs_child) return "";
  const std::optional<InputWait> wait = input_wait(program);
  // A wrapper whose child cannot be seen, as one that ends, waits on it all the same.
  if (!wait) return wrapped ? std::optional<std::string>("") : std::nullopt;
  if (wait->call.empty() || runs_in_foreground(program, *group)) return "";
  if ((wrapped || of_terminal) && !waits_on_terminal(program, wait->call, program_side_device_)) {
    return "";
  }
  if (os::read_file(wait->thread / "syscall", 256).value_or("") != wait->call) return "";
  // The number and the arguments that the call takes; the kernel shows six, whatever their
  // registers hold in calls of fewer, which a signal's handler may have changed.
  const std::string_view number = call_number(wait->call);
  const auto among = [&](const auto& calls) {
    return std::ranges::find(calls, number) != calls.end();
  };
  int arguments = 6;
  if (among(descriptor_reads)) arguments = 3;
  if (among(polls)) arguments = number == "7" ? 3 : 5;
  if (among(selects) && number == "23") arguments = 5;
  if (among(epoll_waits) && number == "232") arguments = 4;
  std::size_t end = 0;
  for (int field = 0; field <= arguments && end != std::string::npos; ++field) {
    end = wait->call.find_first_of(" \n", end == 0 ? 0 : end + 1);
  }
  return wait->call.substr(0, end);
}

std::optional<os::Pid> PtySession::foreground_program() const {
  const std::optional<os::Pid> group = foreground_group();
  if (!group) return std::nullopt;
  return program_in(*group).program;
}

PtySession::GroupProgram PtySession::program_of_group(os::Pid group) { return program_in(group); }

PtySession::GroupProgram PtySession::program_of_group(os::Pid group, os::ChildLister& leader) {
  return program_in(group, &leader);
}

void PtySession::on_input_flush(std::function<void()> then) const {
  master_->on_input_flush(std::move(then));
}

SurfaceResult<> PtySession::resize(Size size) const { return as_io(set_size(master_->fd(), size)); }

SurfaceResult<> PtySession::kill() const { return as_io(child_.signal(SIGHUP)); }

SurfaceResult<ExitStatus> PtySession::wait() const {
  const os::ExitStatus status = KIV_TRY(as_io(child_.wait()));
  if (!status.signal) return ExitStatus{.code = static_cast<std::uint32_t>(*status.code)};
  return ExitStatus{.code = 1, .signal = ::strsignal(*status.signal)};
}

SurfaceResult<Drain> PtySession::drain_with_cursor(OutputCallback output,
                                                   CursorSource cursor) const {
  if (!master_->take_reader()) {
    return fail(SurfaceFault::reader_taken, "the surface reader was already taken");
  }
  return as_io(Drain::spawn(master_, std::move(output), std::move(cursor)));
}

}  // namespace kiv::terminal
