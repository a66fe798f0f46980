#include "base/os/wait_bound.h"

#include <utility>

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

void WaitBound::note(std::string_view on, Duration lasted) {
  std::optional<Bound>& bound = bound_of_this_thread;
  if (!bound || lasted <= bound->longest.lasted) return;
  if (bound->longest.on != on) bound->longest.on = on;
  bound->longest.lasted = lasted;
}

std::optional<WaitBound::Wait> WaitBound::longer_than(Duration lasted) {
  const std::optional<Bound>& bound = bound_of_this_thread;
  if (!bound || bound->longest.lasted <= lasted) return std::nullopt;
  return bound->longest;
}

}  // namespace kiv::os
