#include "base/os/wait_bound.h"

namespace kiv::os {
namespace {

struct Bound {
  Duration patience{};
  std::optional<Deadline> ends;  // Once a wait has begun.
};

thread_local std::optional<Bound> bound_of_this_thread;

}  // namespace

WaitBound::WaitBound(Duration patience) : outermost_(!bound_of_this_thread) {
  if (outermost_) bound_of_this_thread = Bound{.patience = patience};
}

WaitBound::~WaitBound() {
  if (outermost_) bound_of_this_thread.reset();
}

std::optional<Deadline> WaitBound::waiting() {
  std::optional<Bound>& bound = bound_of_this_thread;
  if (!bound) return std::nullopt;
  if (!bound->ends) bound->ends = Deadline(now() + bound->patience);
  return bound->ends;
}

}  // namespace kiv::os
