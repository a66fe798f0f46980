#include "link/ipc/accept_loop.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/thread.h"
#include "base/os/waiting_threads.h"
#include "base/os/when_readable.h"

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

  const std::string& name() const { return name_; }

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

using ListenerRef = std::shared_ptr<const os::Listener>;

// A connection for each call, so that a wake makes no more calls than before: the watch calls
// again while more wait. A failure rests the watch a while.
Result<os::ReadableWatch> watch(ListenerRef listener, std::shared_ptr<Workers> workers) {
  const os::FdRef fd = listener->fd();
  return os::ReadableWatch::start(
      fd,
      [listener = std::move(listener), workers = std::move(workers),
       failing = false]() mutable -> os::Duration {
        Result<os::Socket> accepted = listener->accept(0s);
        const Result<> taken =
            accepted ? workers->take(*std::move(accepted)) : fail(accepted.error());
        if (taken || taken.error().kind == ErrorKind::timed_out) {
          failing = false;
          return {};
        }
        if (!std::exchange(failing, true)) {
          os::report("ACCEPT_FAIL:{}: {} — still accepting", workers->name(), taken.error());
        }
        return pause_after_failure;
      });
}

// For a listener that its caller keeps.
ListenerRef borrowed(const os::Listener& listener) { return {std::shared_ptr<void>(), &listener}; }

}  // namespace

Result<> accept_loop(const os::Listener& listener, const os::StopFlag& stop,
                     const std::string& name, const std::function<void(os::Socket)>& serve) {
  const os::FdRef stopped = KIV_TRY(stop.fd());
  const auto workers = std::make_shared<Workers>(name, serve);
  os::ReadableWatch accepting = KIV_TRY(watch(borrowed(listener), workers));
  while (os::first_readable({stopped}) != 0) {
  }
  accepting.stop();
  workers->close();
  return {};
}

Result<> accept_for_good(os::Listener listener, const std::string& name,
                         const std::function<void(os::Socket)>& serve) {
  KIV_TRY(watch(std::make_shared<const os::Listener>(std::move(listener)),
                std::make_shared<Workers>(name, serve)))
      .detach();
  return {};
}

Result<> accept_until(const os::Listener& listener, const os::StopFlag& stop,
                      const std::string& name, const std::function<void(os::Socket)>& serve) {
  struct Watches {
    os::ReadableWatch accepting;
    os::ReadableWatch stopping;
  };
  const os::FdRef stopped = KIV_TRY(stop.fd());
  const auto workers = std::make_shared<Workers>(name, serve);
  const auto watches = std::make_shared<Watches>();
  watches->accepting = KIV_TRY(watch(borrowed(listener), workers));
  // It holds the watches until the stop, when it ends them both.
  watches->stopping =
      KIV_TRY(os::ReadableWatch::start(stopped, [watches, workers]() -> os::Duration {
        watches->accepting.stop();
        workers->close();
        watches->stopping.stop();
        return {};
      }));
  return {};
}

}  // namespace kiv::ipc
