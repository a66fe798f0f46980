// A counter in a file that only goes up. The node's own, the lease epoch, orders all that it
// advertises: of two versions of a row, peers keep the one with the higher epoch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/home/home.h"

namespace kiv::trust {

// Every call reads the file, and every change holds its lock, so any number of sources, threads and
// processes may share a counter. An absent file counts as 0; so does a damaged one, with a report.
class EpochSource {
 public:
  // The lease epoch.
  static EpochSource load(const Home& home) { return load_from(home.epoch_file()); }
  static EpochSource load_from(Path file) { return EpochSource(std::move(file)); }

  // The last value that anyone drew.
  std::uint64_t current() const;

  // A value that nobody has had, and that is on the disk before it is given out. A damaged
  // file counts as `if_damaged`.
  Result<std::uint64_t> next_epoch(std::uint64_t if_damaged = 0) const;

  // The first of `count` values that nobody has had, all of them on the disk before the first is
  // given out, for a process that hands them out itself. Those it never hands out are skipped.
  Result<std::uint64_t> reserve(std::uint64_t count, std::uint64_t if_damaged = 0) const;

  // Moves the counter beyond a value that peers hold for this node, as after a reinstall. False
  // when it is there already.
  Result<bool> fast_forward_past(std::uint64_t seen) const;

 private:
  explicit EpochSource(Path file) : file_(std::move(file)) {}

  Result<std::uint64_t> read(std::uint64_t if_damaged = 0) const;
  Result<> persist(std::uint64_t value) const;

  Path file_;
  // The last value that this source or a copy wrote. It goes on from there if the file is lost.
  std::shared_ptr<std::atomic<std::uint64_t>> written_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace kiv::trust
