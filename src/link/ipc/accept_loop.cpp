#include "link/ipc/accept_loop.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/thread.h"
#include "base/os/waiting_threads.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto pause_after_failure = 50ms;
// Starting a thread costs a connection more than its request: a few that have served one wait for
// the next, and an idle daemon holds little.
constexpr std::size_t most_waiting = 4;
constexpr auto wait_for_next = 10s;

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::string name, std::function<void(os::Socket)> serve)
      : name_(std::move(name)), serve_(std::move(serve)) {}

  // Those waiting end, and let go of what `serve` holds.
  void close() { waiting_.close(); }

  Result<> take(os::Socket socket) {
    if (waiting_.give(socket)) return {};
    return os::start_detached(name_,
                              [self = shared_from_this(), socket = std::move(socket)]() mutable {
                                self->work(std::move(socket));
                              });
  }

 private:
  void work(os::Socket socket) {
    for (;;) {
      serve_(std::move(socket));
      std::optional<os::Socket> next = waiting_.next();
      if (!next) return;
      socket = *std::move(next);
    }
  }

  const std::string name_;
  const std::function<void(os::Socket)> serve_;
  os::WaitingThreads<os::Socket> waiting_{most_waiting, wait_for_next};
};

Result<> accept_one(const os::Listener& listener, Workers& workers) {
  return workers.take(KIV_TRY(listener.accept(0s)));
}

}  // namespace

Result<> accept_loop(const os::Listener& listener, const os::StopFlag& stop,
                     const std::string& name, const std::function<void(os::Socket)>& serve) {
  const os::FdRef stopped = KIV_TRY(stop.fd());
  const auto workers = std::make_shared<Workers>(name, serve);
  bool failing = false;  // A run of failures gets one line.
  while (os::first_readable({stopped, listener.fd()}) != 0) {
    auto accepted = accept_one(listener, *workers);
    if (accepted || accepted.error().kind == ErrorKind::timed_out) {
      failing = false;
      continue;
    }
    if (!std::exchange(failing, true)) {
      os::report("ACCEPT_FAIL:{}: {} — still accepting", name, accepted.error());
    }
    stop.sleep(pause_after_failure);
  }
  workers->close();
  return {};
}

}  // namespace kiv::ipc
