#include "base/os/lock_holder.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/split.h"

namespace kiv::os {
namespace {

Path proc_path(Pid pid, std::string_view name) { return fmt::format("/proc/{}/{}", pid, name); }

bool is_of_our_user(Pid pid) {
  const auto process = file_info(proc_path(pid, ""));
  return process && process->owner == ::geteuid();
}

// A descriptor's fdinfo lists the locks taken through its own open file, not those of others that
// have the same file open.
bool locks_through(Pid pid, std::string_view fd) {
  const auto info = read_file(proc_path(pid, fmt::format("fdinfo/{}", fd)));
  if (!info) return false;
  for (const std::string_view line : text::lines(*info)) {
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos) return true;
  }
  return false;
}

// In the order of their numbers, not of their names, in which "3" comes after "10" to "29".
std::vector<DirectoryEntry> descriptors_of(Pid pid) {
  auto descriptors = list_directory(proc_path(pid, "fd")).value_or(std::vector<DirectoryEntry>{});
  std::ranges::sort(descriptors, {}, [](const DirectoryEntry& descriptor) {
    return text::parse_unsigned<unsigned>(descriptor.name)
        .value_or(std::numeric_limits<unsigned>::max());
  });
  return descriptors;
}

bool holds_lock_on(Pid pid, const FileInfo& file) {
  for (const DirectoryEntry& descriptor : descriptors_of(pid)) {
    const auto opened = file_info(descriptor.path);  // What the descriptor's link leads to.
    if (opened && opened->is_same_file(file) && locks_through(pid, descriptor.name)) return true;
  }
  return false;
}

// The tokens of each line of /proc/locks that holds a flock(2), as in
// "1: FLOCK  ADVISORY  WRITE 4599 fe:00:10960785 0 EOF"; a waiter's line has "->" second.
template <class Visit>
bool for_each_flock(Visit visit) {
  const auto listed = read_file("/proc/locks");
  if (!listed) return false;
  for (const std::string_view line : text::lines(*listed)) {
    const auto words = text::split_whitespace(line);
    if (words.size() >= 6 && words[1] == "FLOCK") visit(words[4], words[5]);
  }
  return true;
}

std::optional<bool> shares_network_with(std::string_view pid) {
  const auto ours = file_info("/proc/self/ns/net");
  const auto theirs = file_info(fmt::format("/proc/{}/ns/net", pid));
  if (!ours || !theirs) return std::nullopt;
  return ours->is_same_file(*theirs);
}

// The processes that may hold a flock(2): those that /proc/locks names, or, where it cannot be
// read, every process. Far fewer than all of them, whose descriptors would each be read.
std::vector<Pid> flock_holders() {
  std::vector<Pid> holders;
  const bool listed = for_each_flock([&](std::string_view pid, std::string_view) {
    if (const auto number = text::parse_unsigned<Pid>(pid); number && *number != 0) {
      holders.push_back(*number);
    }
  });
  if (!listed) {
    for (const DirectoryEntry& process :
         list_directory("/proc").value_or(std::vector<DirectoryEntry>{})) {
      if (const auto pid = text::parse_unsigned<Pid>(process.name)) holders.push_back(*pid);
    }
  }
  std::ranges::sort(holders);
  holders.erase(std::ranges::unique(holders).begin(), holders.end());
  return holders;
}

}  // namespace

std::optional<LockHolder> LockHolder::find(Pid pid, const Path& file) {
  const auto wanted = file_info(file);
  if (pid == 0 || !wanted) return std::nullopt;
  // Taken before the checks: the process that they then find is the one that the handle reaches,
  // unless it ended first and its pid passed on, in which case the handle reaches none.
  auto handle = owned(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle || !is_of_our_user(pid) || !holds_lock_on(pid, *wanted)) return std::nullopt;
  return LockHolder(pid, *std::move(handle));
}

std::vector<LockHolder::Held> LockHolder::find_all(std::string_view file_name) {
  std::vector<Held> found;
  for (const Pid pid : flock_holders()) {
    std::ranges::move(find_in(pid, file_name), std::back_inserter(found));
  }
  return found;
}

std::vector<LockHolder::Held> LockHolder::find_in(Pid pid, std::string_view file_name) {
  std::vector<Held> found;
  if (pid == 0 || !is_of_our_user(pid)) return found;
  const auto descriptors = list_directory(proc_path(pid, "fd"));
  if (!descriptors) return found;
  for (const DirectoryEntry& descriptor : *descriptors) {
    const auto opened = read_link(descriptor.path);
    if (!opened || opened->filename() != file_name) continue;
    if (auto holder = find(pid, *opened)) found.push_back({*std::move(holder), *opened});
  }
  return found;
}

bool LockHolder::hides_descriptors(Pid pid) {
  if (pid == 0 || !is_of_our_user(pid)) return false;
  const auto descriptors = list_directory(proc_path(pid, "fd"));
  return !descriptors && descriptors.error().kind == ErrorKind::permission_denied;
}

std::optional<bool> LockHolder::shares_our_network() const {
  return shares_network_with(std::to_string(pid_));
}

bool LockHolder::has_ended() const {
  // A process's handle reads as readable once it has ended.
  pollfd handle{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
  return ::poll(&handle, 1, 0) != 0;
}

Result<> LockHolder::signal(int number) const {
  const Result<> sent = checked(::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0));
  if (!sent && sent.error().os_code == ESRCH) return {};
  return sent;
}

}  // namespace kiv::os
