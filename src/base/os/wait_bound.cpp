/*
 * Keeps at most one bound per thread in a thread-local slot, which the outermost WaitBound fills
 * and clears. A wait takes its deadline from waiting(), reports how long it has lasted through
 * note(), and learns from to_name() which wait to blame. Lifted empties the slot for its scope, so
 * these objects must nest and end on the thread that made them.
 */
#include "base/os/wait_bound.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ratio>
#include <utility>

#include "base/text/result.h"
#include "base/text/timefmt.h"

namespace kiv::os {
namespace {

struct Bound {
  Duration patience{};
  std::optional<Deadline> ends;  // Once a wait has begun.
  WaitBound::Wait longest;
};

thread_local std::optional<Bound> bound_of_this_thread;

}  // namespace

WaitBound::WaitBound(Duration patience) : outermost_(!bound_of_this_thread) {
  if (outermost_) bound_of_this_thread = Bound{.patience = patience};
}

WaitBound::~WaitBound() {
  // An inner bound leaves the slot alone, so the outer count goes on.
  if (outermost_) bound_of_this_thread.reset();
}

WaitBound::Lifted::Lifted() : lifted_(bound_of_this_thread.has_value()) {
  if (!lifted_) return;
  patience_ = bound_of_this_thread->patience;
  ends_ = bound_of_this_thread->ends;
  longest_ = std::move(bound_of_this_thread->longest);
  bound_of_this_thread.reset();
}

WaitBound::Lifted::~Lifted() {
  if (lifted_) {
    // The deadline returns unmoved, so time spent lifted still counts: with 5s left before and 2s
    // spent lifted, 3s remain.
    bound_of_this_thread =
        Bound{.patience = patience_, .ends = ends_, .longest = std::move(longest_)};
  }
}

std::optional<Deadline> WaitBound::waiting() {
  std::optional<Bound>& bound = bound_of_this_thread;
  if (!bound) return std::nullopt;
  if (!bound->ends) bound->ends = Deadline(now() + bound->patience);
  return bound->ends;
}

void WaitBound::note(std::string_view on, Duration lasted, Awaited awaited) {
  std::optional<Bound>& bound = bound_of_this_thread;
  if (!bound || lasted <= bound->longest.lasted) return;
  bound->longest = {.on = std::string(on), .lasted = lasted, .awaited = awaited};
}

WaitBound::Wait WaitBound::to_name(Wait ended, bool cut_short) {
  const std::optional<Bound>& bound = bound_of_this_thread;
  // On a tie the ended wait names itself.
  if (!cut_short || !bound || bound->longest.lasted <= ended.lasted) return ended;
  using tenths = std::chrono::duration<std::int64_t, std::deci>;
  Wait longest = bound->longest;
  // Rounded down, so 1.57s is told as 1.5s and never as longer than it lasted.
  longest.lasted = std::chrono::floor<tenths>(longest.lasted);
  return longest;
}

std::string WaitBound::Wait::text() const {
  const std::string took = text::format_duration(std::max(lasted, Duration::zero()));
  if (awaited == Awaited::answer) return fmt::format("{} has not answered for {}", on, took);
  return fmt::format("another process has held the lock of {} for {}", on, took);
}

}  // namespace kiv::os
