#include "base/os/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::os {
namespace {

constexpr std::size_t ancestry_limit = 40;

struct Stat {
  bool zombie;
  Pid parent;
  std::uint64_t started_at;
  // /proc answers to a thread's id too, though it lists only processes.
  bool mere_thread;
};

Path proc_file(Pid pid, std::string_view name) { return fmt::format("/proc/{}/{}", pid, name); }

// Named in place: a Path would be split into its parts, only for its text to be passed on.
Result<Fd> open_proc(Pid pid, std::string_view name) {
  constexpr std::string_view proc = "/proc/";
  std::array<char, 64> file;
  if (name.size() > file.size() - proc.size() - 12) return open_file(proc_file(pid, name));
  char* at = std::ranges::copy(proc, file.data()).out;
  at = std::to_chars(at, file.data() + file.size(), pid).ptr;
  *at++ = '/';
  *std::ranges::copy(name, at).out = '\0';
  return owned(retry_interrupted([&] { return ::open(file.data(), O_RDONLY | O_CLOEXEC); }));
}

// The kernel makes a process's file whole as it is read: a read that leaves room has had it all,
// and no second read is needed to find the end.
Result<std::string> read_proc(Pid pid, std::string_view name) {
  const Fd file = KIV_TRY(open_proc(pid, name));
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    const std::size_t count = KIV_TRY(read_some(file, chunk));
    bytes.append(chunk.data(), count);
    if (count < chunk.size()) return bytes;
  }
}

// A stat line as the kernel writes it.
Result<Stat> parse_stat(std::string_view line);

// Pid 0 names no process, and has no file to open.
Result<Stat> read_stat(Pid pid) {
  if (pid == 0) return fail(ErrorKind::not_found, "pid 0 names no process");
  return parse_stat(KIV_TRY(read_proc(pid, "stat")));
}

// All of a file that is kept open, read again from its start.
Result<std::string> read_again(FdRef file) {
  std::string bytes;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t count = retry_interrupted(
        [&] { return ::pread(file.get(), chunk.data(), chunk.size(), bytes.size()); });
    if (count < 0) return fail(os_error());
    bytes.append(chunk.data(), static_cast<std::size_t>(count));
    if (static_cast<std::size_t>(count) < chunk.size()) return bytes;
  }
}

Result<Stat> read_stat_again(FdRef file) { return parse_stat(KIV_TRY(read_again(file))); }

// What the kernel tells of the process that a handle (a pidfd) stands for, in the first form of
// its answer, which later kernels still give to a caller that asks for that one. The ids are as
// this process's namespace sees them.
struct HandleAnswer {
  std::uint64_t mask;
  std::uint64_t cgroup;
  std::uint32_t pid;
  std::uint32_t tgid;
  std::uint32_t ppid;
  std::uint32_t ids[8];  // Its real, effective, saved and file-system user and group ids.
  std::uint32_t spare;
};
static_assert(sizeof(HandleAnswer) == 64);
constexpr unsigned long handle_question = _IOWR(0xFF, 11, HandleAnswer);

// None once the process has been reaped, and where the kernel has no such question. A process whose
// parent lies beyond this namespace has none either: /proc would give 0 for its parent.
std::optional<HandleAnswer> ask_handle(FdRef handle) {
  HandleAnswer answer{};
  if (::ioctl(handle.get(), handle_question, &answer) != 0) return std::nullopt;
  return answer;
}

Result<Stat> parse_stat(std::string_view line) {
  // The second field, the command's name in parentheses, may hold anything. The kernel writes the
  // rest one space apart, and a walk to the last field wanted costs a fraction of splitting all.
  const std::size_t name_end = line.rfind(')');
  const char* const end = line.data() + line.size();
  // Numbered as in proc(5): the name is the second.
  std::string_view state, parent, started_at, exit_signal;
  std::size_t number = 2;
  for (const char* at = name_end == std::string::npos ? end : line.data() + name_end + 1;
       number < 38 && at != end && *at == ' ';) {
    ++at;
    const auto* space = static_cast<const char*>(std::memchr(at, ' ', end - at));
    const char* const field_end = space ? space : end;
    std::string_view field(at, field_end);
    if (field.ends_with('\n')) field.remove_suffix(1);
    switch (++number) {
      case 3: state = field; break;
      case 4: parent = field; break;
      case 22: started_at = field; break;
      case 38: exit_signal = field; break;
      default: break;
    }
    at = field_end;
  }
  return Stat{.zombie = state == "Z",
              .parent = KIV_TRY(text::parse_unsigned<Pid>(parent)),
              .started_at = KIV_TRY(text::parse_unsigned(started_at)),
              .mere_thread = exit_signal == "-1"};
}

// To kill(2), 0 and the numbers that turn negative mean whole groups, or every process there is.
bool send_signal(Pid pid, int number) {
  if (pid == 0 || pid > Pid{std::numeric_limits<pid_t>::max()}) return false;
  return ::kill(static_cast<pid_t>(pid), number) == 0;
}

Existence existence(Pid pid, const Result<Stat>& stat) {
  if (stat) return stat->mere_thread ? Existence::no : Existence::yes;
  if (pid == 0) return Existence::no;
  const Error& error = stat.error();
  const bool unlisted = error.kind == ErrorKind::not_found || error.os_code == ESRCH ||
                        error.kind == ErrorKind::permission_denied;
  return unlisted && os::exists("/proc/self/stat") ? Existence::no : Existence::unknown;
}

bool alive(Pid pid, const Result<Stat>& stat) {
  return !(stat && stat->zombie) && send_signal(pid, 0);
}

}  // namespace

ProcessIdentity process_identity(Pid pid) {
  using enum ProcessIdentity::State;
  const auto stat = read_stat(pid);
  const Existence listed = existence(pid, stat);
  if (listed == Existence::unknown) return {unknown};
  if (listed == Existence::no || !alive(pid, stat)) return {gone};
  return {present, stat->started_at};
}

Existence process_exists(Pid pid) { return existence(pid, read_stat(pid)); }

bool is_process_alive(Pid pid) { return alive(pid, read_stat(pid)); }

bool provably_gone(Pid pid) {
  const auto stat = read_stat(pid);
  return existence(pid, stat) == Existence::no || !alive(pid, stat);
}

std::optional<std::uint64_t> process_started_at(Pid pid) {
  const auto stat = read_stat(pid);
  return stat ? std::optional(stat->started_at) : std::nullopt;
}

SinceBoot since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  const auto ns = static_cast<std::uint64_t>(now.tv_nsec);
  return {.ticks = seconds * per_second + ns * per_second / 1'000'000'000,
          .ns = seconds * 1'000'000'000 + ns};
}

std::uint64_t ticks_since_boot() { return since_boot().ticks; }

std::optional<ProcessOrigin> process_origin(Pid pid) {
  const auto stat = read_stat(pid);
  return stat ? std::optional<ProcessOrigin>({stat->started_at, stat->parent}) : std::nullopt;
}

std::optional<HeldProcess> HeldProcess::open(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto file = open_proc(pid, "stat");
  if (!file) return std::nullopt;
  const auto stat = read_stat_again(*file);
  if (!stat || stat->mere_thread) return std::nullopt;
  return HeldProcess(pid, *std::move(file),
                     ProcessOrigin{.started_at = stat->started_at, .parent = stat->parent}, false);
}

std::optional<HeldProcess> HeldProcess::of_handle(Fd handle, Pid pid) {
  if (pid == 0) return std::nullopt;
  const auto asked = ask_handle(handle);
  // A thread's id has a handle of its own only where it was asked for: this one is a process's.
  if (!asked || asked->pid != static_cast<std::uint32_t>(pid) || asked->tgid != asked->pid) {
    return std::nullopt;
  }
  return HeldProcess(pid, std::move(handle), ProcessOrigin{.parent = static_cast<Pid>(asked->ppid)},
                     true);
}

std::optional<HeldProcess> HeldProcess::open_handle(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto handle = owned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) return std::nullopt;
  return of_handle(*std::move(handle), pid);
}

std::optional<ProcessOrigin> HeldProcess::now() const {
  if (is_handle_) {
    const auto asked = ask_handle(file_);
    if (!asked) return std::nullopt;
    return ProcessOrigin{.started_at = 0, .parent = static_cast<Pid>(asked->ppid)};
  }
  const auto stat = read_stat_again(file_);
  if (!stat || stat->started_at != origin_.started_at) return std::nullopt;
  return ProcessOrigin{.started_at = stat->started_at, .parent = stat->parent};
}

std::optional<std::uint64_t> boot_instant_ms() {
  const std::string statistics = read_file("/proc/stat").value_or("");
  for (const std::string_view line : text::lines(statistics)) {
    const auto rest = text::strip_prefix(line, "btime ");
    if (!rest) continue;
    const auto seconds = text::parse_unsigned(text::trim(*rest));
    if (!seconds) break;
    return *seconds > UINT64_MAX / 1000 ? UINT64_MAX : *seconds * 1000;
  }
  return std::nullopt;
}

std::optional<std::string> boot_id() {
  const auto line = read_file("/proc/sys/kernel/random/boot_id");
  return line ? std::optional<std::string>(text::trim(*line)) : std::nullopt;
}

std::optional<Path> exe_path(Pid pid) {
  const auto target = read_link(proc_file(pid, "exe"));
  return target ? std::optional(*target) : std::nullopt;
}

std::optional<std::string> exe_basename(Pid pid) {
  const auto path = exe_path(pid);
  if (!path || !path->has_filename()) return std::nullopt;
  return text::utf8_lossy(path->filename().native());
}

std::optional<std::string> process_cmdline(Pid pid) {
  const std::string bytes = read_file(proc_file(pid, "cmdline")).value_or("");
  text::Pieces arguments = text::split(bytes, std::string_view("\0", 1));
  std::erase(arguments, "");
  if (arguments.empty()) return std::nullopt;
  return text::utf8_lossy(text::join(arguments, " "));
}

std::optional<Pid> parent_pid_of(Pid pid) {
  const auto stat = read_stat(pid);
  return stat ? std::optional(stat->parent) : std::nullopt;
}

namespace {

struct ProcessEntry {
  Pid pid = 0;
  Pid parent = 0;
};

// By pid. Empty when /proc cannot be read.
std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  for (const auto& entry : list_directory("/proc").value_or(std::vector<DirectoryEntry>{})) {
    const auto pid = text::parse_unsigned<Pid>(entry.name);
    if (!pid) continue;
    if (const auto parent = parent_pid_of(*pid)) table.push_back({*pid, *parent});
  }
  std::ranges::sort(table, {}, &ProcessEntry::pid);
  return table;
}

}  // namespace

// The first process of the namespace that /proc shows has no parent that it can show: the kernel
// gives its parent as 0, so the walk ends there without reading it.
constexpr Pid first_pid = 1;

std::vector<Pid> ancestry_from(Pid parent) {
  std::vector<Pid> ancestors;
  for (Pid pid = parent; pid != 0; pid = pid == first_pid ? 0 : parent_pid_of(pid).value_or(0)) {
    if (ancestors.size() == ancestry_limit || std::ranges::count(ancestors, pid) != 0) break;
    ancestors.push_back(pid);
  }
  return ancestors;
}

std::vector<Pid> process_ancestry() { return ancestry_from(parent_pid()); }

std::vector<Pid> KeptAncestry::from(Pid parent) {
  const std::lock_guard lock(mutex_);
  std::vector<Pid> ancestors;
  for (Pid pid = parent; pid != 0; pid = pid == first_pid ? 0 : parent_of(pid).value_or(0)) {
    if (ancestors.size() == ancestry_limit || std::ranges::count(ancestors, pid) != 0) break;
    ancestors.push_back(pid);
  }
  return ancestors;
}

std::optional<Pid> KeptAncestry::parent_of(Pid pid) {
  // Enough for the ancestors of every sender at once; past it, those held are let go together.
  constexpr std::size_t most = 64;
  if (const auto found = held_.find(pid); found != held_.end()) {
    if (const auto now = found->second.now()) return now->parent;
    held_.erase(found);  // Reaped: its id may be another's by now.
  }
  // Asked again through a handle, an ancestor tells its parent without a read of its stat.
  auto held = HeldProcess::open_handle(pid);
  if (!held) held = HeldProcess::open(pid);
  if (!held) return std::nullopt;
  const Pid parent = held->origin().parent;
  if (held_.size() >= most) held_.clear();
  held_.emplace(pid, *std::move(held));
  return parent;
}

std::optional<std::map<std::string, std::string, std::less<>>> process_environment(Pid pid) {
  if (pid == 0) return std::nullopt;
  const auto content = read_proc(pid, "environ");
  if (!content) return std::nullopt;
  std::map<std::string, std::string, std::less<>> variables;
  for (std::size_t at = 0; at < content->size();) {
    const std::size_t end = std::min(content->find('\0', at), content->size());
    const std::string_view entry = std::string_view(*content).substr(at, end - at);
    if (const auto equals = entry.find('='); equals != std::string_view::npos && equals > 0) {
      variables.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    at = end + 1;
  }
  return variables;
}

std::optional<std::vector<std::optional<std::string>>> process_variables(
    Pid pid, std::span<const std::string_view> names) {
  if (pid == 0) return std::nullopt;
  const auto content = read_proc(pid, "environ");
  if (!content) return std::nullopt;
  std::vector<std::optional<std::string>> values(names.size());
  std::size_t left = names.size();
  for (std::size_t at = 0; at < content->size() && left != 0;) {
    const std::size_t end = std::min(content->find('\0', at), content->size());
    const std::string_view entry = std::string_view(*content).substr(at, end - at);
    at = end + 1;
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const auto named = std::ranges::find(names, entry.substr(0, equals));
    if (named == names.end()) continue;
    // The first of a name is the one that counts, as process_environment keeps it.
    auto& value = values[static_cast<std::size_t>(named - names.begin())];
    if (value) continue;
    value.emplace(entry.substr(equals + 1));
    --left;
  }
  return values;
}

std::vector<Pid> process_descendants(Pid pid) {
  if (pid == 0) return {};
  // Each pid has one parent here, so only through the root could the walk come round again.
  std::map<Pid, std::vector<Pid>> children;
  for (const ProcessEntry& entry : process_table()) {
    if (entry.pid != pid) children[entry.parent].push_back(entry.pid);
  }
  std::vector<Pid> found = children[pid];
  for (std::size_t next = 0; next < found.size(); ++next) {
    const std::vector<Pid>& more = children[found[next]];
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

namespace {

std::optional<ReadCounts> read_counts(FdRef file) {
  // Seven lines of a name and a count of up to 20 digits.
  std::array<char, 512> text;
  const ssize_t size =
      retry_interrupted([&] { return ::pread(file.get(), text.data(), text.size(), 0); });
  if (size <= 0) return std::nullopt;
  const std::string_view counts(text.data(), static_cast<std::size_t>(size));
  const auto count_of = [&](std::string_view name) -> std::optional<std::uint64_t> {
    for (std::string_view rest = counts; !rest.empty();) {
      const auto line = text::split_once(rest, "\n");
      const std::string_view here = line ? line->before : rest;
      rest = line ? line->after : std::string_view();
      if (const auto field = text::split_once(here, ": "); field && field->before == name) {
        const auto count = text::parse_unsigned(text::trim(field->after));
        return count ? std::optional(*count) : std::nullopt;
      }
    }
    return std::nullopt;
  };
  const std::optional<std::uint64_t> bytes = count_of("rchar"), calls = count_of("syscr");
  if (!bytes || !calls) return std::nullopt;
  return ReadCounts{*bytes, *calls};
}

}  // namespace

std::optional<ReadCounts> ReadCounter::of(Pid pid) {
  if (pid == 0) return std::nullopt;
  if (pid != pid_) file_.reset();
  if (file_) {
    if (const auto counts = read_counts(*file_)) return counts;
    file_.reset();
  }
  // The process's own file would add what its other threads and reaped children read.
  auto opened = open_proc(pid, fmt::format("task/{}/io", pid));
  if (!opened) return std::nullopt;
  pid_ = pid;
  file_ = *std::move(opened);
  return read_counts(*file_);
}

std::optional<ReadCounts> ReadCounter::again() {
  if (!file_) return std::nullopt;
  std::optional<ReadCounts> counts = read_counts(*file_);
  if (!counts) file_.reset();
  return counts;
}

namespace {

void add_pids(std::string_view listed, std::vector<Pid>& pids) {
  for (const std::string_view pid : text::split_whitespace(listed)) {
    if (const auto parsed = text::parse_unsigned<Pid>(pid)) pids.push_back(*parsed);
  }
}

}  // namespace

// The kernel counts a process's threads among the links of its folder of threads, beside its two
// own: none are counted once the process is gone, whose id may be another's by now, so that the
// files of the process that has the id are opened in their place. A process that has ended and
// is not yet reaped has none either, nor any children. The threads are counted first, so that a
// process that ends between the two reads gives none of another's children.
std::optional<std::vector<Pid>> ChildLister::of(Pid pid) {
  if (pid == 0) return std::nullopt;
  if (pid != pid_) {
    threads_.reset();
    children_.reset();
  }
  for (int tries = 0; tries < 2; ++tries) {
    const bool fresh = !threads_ || !children_;
    if (fresh) {
      auto threads = open_proc(pid, "task");
      auto children = open_proc(pid, fmt::format("task/{}/children", pid));
      if (!threads || !children) return std::nullopt;
      pid_ = pid;
      threads_ = *std::move(threads);
      children_ = *std::move(children);
    }
    struct stat folder{};
    const bool counted = ::fstat(threads_->get(), &folder) == 0;
    const std::uint64_t threads = counted && folder.st_nlink > 2 ? folder.st_nlink - 2 : 0;
    if (counted && threads == 0 && fresh) return std::vector<Pid>{};
    const Result<std::string> first =
        threads != 0 ? read_again(*children_) : Result<std::string>(fail("no threads"));
    if (!first) {
      threads_.reset();
      children_.reset();
      continue;
    }
    std::vector<Pid> found;
    add_pids(*first, found);
    if (threads == 1) return found;
    const Result<std::vector<DirectoryEntry>> listed =
        list_directory(Path(fmt::format("/proc/{}/task", pid)));
    if (!listed) return found;
    for (const DirectoryEntry& thread : *listed) {
      if (thread.name == fmt::to_string(pid)) continue;
      add_pids(read_file(thread.path / "children", 4096).value_or(""), found);
    }
    return found;
  }
  return std::nullopt;
}

bool holds_open(Pid pid, std::string_view path) {
  if (pid == 0) return false;
  const std::string folder = fmt::format("/proc/{}/fd", pid);
  DIR* const listed = ::opendir(folder.c_str());
  if (listed == nullptr) return false;
  bool held = false;
  std::array<char, 64> target{};
  while (const dirent* entry = ::readdir(listed)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == path) {
      held = true;
      break;
    }
  }
  ::closedir(listed);
  return held;
}

std::optional<Pid> process_group_of(Pid pid) {
  if (pid == 0) return std::nullopt;
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group <= 0) return std::nullopt;
  return static_cast<Pid>(group);
}

std::optional<Pid> session_of(Pid pid) {
  if (pid == 0) return std::nullopt;
  const pid_t session = ::getsid(static_cast<pid_t>(pid));
  if (session <= 0) return std::nullopt;
  return static_cast<Pid>(session);
}

std::vector<Pid> session_members(Pid leader) {
  std::vector<Pid> members;
  if (leader <= 1) return members;
  for (const ProcessEntry& entry : process_table()) {
    if (session_of(entry.pid) == leader) members.push_back(entry.pid);
  }
  return members;
}

void kill_pid(Pid pid) { send_signal(pid, SIGKILL); }

namespace {

void signal_pid_group(Pid pid, int number) {
  // The group -1 would be every process there is.
  if (pid > 1 && send_signal(pid, 0)) ::kill(-static_cast<pid_t>(pid), number);
  send_signal(pid, number);
}

}  // namespace

void kill_pid_group(Pid pid) { signal_pid_group(pid, SIGKILL); }

void hang_up_pid_group(Pid pid) { signal_pid_group(pid, SIGHUP); }

void kill_pid_tree(Pid pid) {
  const std::vector<Pid> descendants = process_descendants(pid);
  std::for_each(descendants.rbegin(), descendants.rend(), kill_pid);
  kill_pid(pid);
}

}  // namespace kiv::os
