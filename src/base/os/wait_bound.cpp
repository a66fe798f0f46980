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

WaitBound::Lifted::Lifted() : lifted_(bound_of_this_thread.has_value()) {
  if (!lifted_) return;
  patience_ = bound_of_this_thread->patience;
  ends_ = bound_of_this_thread->ends;
  bound_of_this_thread.reset();
}

WaitBound::Lifted::~Lifted() {
  if (lifted_) bound_of_this_thread = Bound{.patience = patience_, .ends = ends_};
}

std::optional<Deadline> WaitBound::waiting() {
  std::optional<Bound>& bound = bound_of_this_thread;
  if (!bound) return std::nullopt;
  if (!bound->ends) bound->ends = Deadline(now() + bound->patience);
  return bound->ends;
}

}  // namespace kiv::os
