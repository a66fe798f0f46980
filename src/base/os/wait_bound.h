// A bound on what one thread waits for other processes, for work that owes an answer within a
// time, whichever locks and answers it waits for on the way, and however many.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"

namespace kiv::os {

// While one lives, the waits of its thread for another process (for a lock, or for an answer) end,
// as if their own patience had run out, once `patience` has passed since the first of them began.
// Work that waits for nothing is not counted. One made within another changes nothing.
class [[nodiscard]] WaitBound {
 public:
  explicit WaitBound(Duration patience);
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;
  ~WaitBound();

  // For a wait that begins: when the thread's waits must end, if it has a bound. The first call
  // in the bound's scope starts its count.
  static std::optional<Deadline> waiting();

  enum class Awaited { lock, answer };

  // What a wait was for, and how long it has lasted.
  struct Wait {
    std::string on;  // A file whose lock it waits for, or who owes the answer.
    Duration lasted{};
    Awaited awaited = Awaited::lock;

    // "another process has held the lock of <on> for 1.5s", or "<on> has not answered for 2s".
    std::string text() const;
  };

  // For a wait that has met another process's lock, or waits for another's answer, as it goes on
  // and as it ends. The bound keeps the longest, for the waits after it that it leaves no time; of
  // two as long, the first.
  static void note(std::string_view on, Duration lasted, Awaited awaited = Awaited::lock);

  // The wait that one which ended without its lock should name: itself, unless the bound cut it
  // short and another wait of the bound's scope lasted longer. That one took the time, and is told
  // in tenths of a second.
  static Wait to_name(Wait ended, bool cut_short);

  // While one lives, its thread's waits have their own patience again, whatever bound is around
  // it: for work that must be done even once the bounded work is out of time, such as putting back
  // what it had taken.
  class [[nodiscard]] Lifted {
   public:
    Lifted();
    Lifted(const Lifted&) = delete;
    Lifted& operator=(const Lifted&) = delete;
    ~Lifted();

   private:
    bool lifted_ = false;  // There was a bound, which comes back as it was.
    Duration patience_{};
    std::optional<Deadline> ends_;
    Wait longest_;
  };

 private:
  bool outermost_;
};

}  // namespace kiv::os
