#include "base/os/termination.h"

#include <atomic>

#include "base/os/poll.h"
#include "base/os/when_readable.h"

namespace kiv::os {
namespace {

std::atomic<const Waker*> signalled = nullptr;  // Never freed: a signal can come at any time.

void note_signal(int) {
  const int interrupted_errno = errno;
  signalled.load()->wake();
  errno = interrupted_errno;
}

}  // namespace

Result<> on_termination(Thread::Body wind_down, std::initializer_list<int> signals) {
  Waker waker = KIV_TRY(Waker::create());
  signalled = new Waker(std::move(waker));
  // Until the signal, the process's waiting thread waits for it.
  KIV_TRY(start_when_readable(signalled.load()->fd(), "termination", std::move(wind_down)));
  for (const int number : signals) std::signal(number, note_signal);
  return {};
}

}  // namespace kiv::os
