#include "link/ipc/accept_loop.h"

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/thread.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto pause_after_failure = 50ms;

Result<> accept_one(const os::Listener& listener, const std::string& name,
                    const std::function<void(os::Socket)>& serve) {
  os::Socket socket = KIV_TRY(listener.accept(0s));
  return os::start_detached(
      name, [serve, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
}

}  // namespace

Result<> accept_loop(const os::Listener& listener, const os::StopFlag& stop,
                     const std::string& name, const std::function<void(os::Socket)>& serve) {
  const os::FdRef stopped = KIV_TRY(stop.fd());
  bool failing = false;  // A run of failures gets one line.
  while (os::first_readable({stopped, listener.fd()}) != 0) {
    const auto accepted = accept_one(listener, name, serve);
    if (accepted || accepted.error().kind == ErrorKind::timed_out) {
      failing = false;
      continue;
    }
    if (!std::exchange(failing, true)) {
      os::report("ACCEPT_FAIL:{}: {} — still accepting", name, accepted.error());
    }
    stop.sleep(pause_after_failure);
  }
  return {};
}

}  // namespace kiv::ipc
