// Another process, known by the lock that it holds on a file, for when a pid that a file records
// must not be trusted alone: it may name a process long gone, or one that was given the pid since.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/os/fd.h"
#include "base/os/path.h"
#include "base/os/this_process.h"

namespace kiv::os {

class LockHolder {
 public:
  // The process, if it is of our effective user and holds a flock(2) on `file` through one of its
  // own descriptors. None when it does not, or when /proc cannot tell. Only that process's
  // descriptors are read, never the machine's lock table, and the lowest first: a holder that took
  // its lock as it started is known after a few looks, however many descriptors it holds.
  static std::optional<LockHolder> find(Pid pid, const Path& file);
  struct Held;
  // Every process of our effective user that holds a flock(2) on a file of that name, wherever the
  // file is: for a holder whose file's path is not known beforehand. The descriptors of each
  // process that /proc/locks names are read (of every process, where it cannot be read). Reading
  // /proc/locks holds up every file lock of every process on the machine meanwhile: this is for
  // rare questions, never for one that a process asks each time it runs.
  static std::vector<Held> find_all(std::string_view file_name);
  // The same, of one process only: its descriptors are read, never the machine's lock table.
  static std::vector<Held> find_in(Pid pid, std::string_view file_name);
  // Whether `pid` is a process of our effective user whose descriptors /proc keeps from us, so
  // that `find` cannot tell whether it holds a lock: one that gave up root in its own run, which
  // the kernel makes owned by root there until it runs another program.
  static bool hides_descriptors(Pid pid);

  Pid pid() const { return pid_; }
  // Whether it is in the same network namespace as this process, where its abstract sockets are
  // the ones we reach. None when that cannot be read.
  std::optional<bool> shares_our_network() const;
  // Reaches the process that was found or, once that has ended, none: never one that was given its
  // pid since. Signalling one that has ended is no error.
  Result<> signal(int number) const;
  // Whether the process that was found has ended. Never waits.
  bool has_ended() const;

 private:
  LockHolder(Pid pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  Pid pid_;
  Fd pidfd_;
};

struct LockHolder::Held {
  LockHolder holder;
  Path file;  // As the kernel names it: free of links.
};

}  // namespace kiv::os
