#include "link/ipc/accept_loop.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/thread.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto pause_after_failure = 50ms;
// Starting a thread costs a connection more than its request: a few that have served one wait for
// the next. They are few, and the last to wait is the first woken, so that those a caller making
// one request after another does not need soon end, and an idle daemon holds little.
constexpr std::size_t most_waiting = 4;
constexpr auto wait_for_next = 10s;

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::string name, std::function<void(os::Socket)> serve)
      : name_(std::move(name)), serve_(std::move(serve)) {}

  // Those waiting end, and let go of what `serve` holds.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (Waiting* waiting : waiting_) waiting->wake.notify_one();
  }

  Result<> take(os::Socket socket) {
    {
      const std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        Waiting* const next = waiting_.back();
        waiting_.pop_back();
        next->socket = std::move(socket);
        next->wake.notify_one();
        return {};
      }
    }
    return os::start_detached(name_,
                              [self = shared_from_this(), socket = std::move(socket)]() mutable {
                                self->work(std::move(socket));
                              });
  }

 private:
  struct Waiting {
    std::condition_variable wake;
    std::optional<os::Socket> socket;
  };

  void work(os::Socket socket) {
    for (;;) {
      serve_(std::move(socket));
      // What serving took of the stack is not held while waiting, as it would not be by an end.
      os::release_stack_below();
      Waiting me;
      std::unique_lock lock(mutex_);
      if (closed_ || waiting_.size() >= most_waiting) return;
      waiting_.push_back(&me);
      me.wake.wait_for(lock, wait_for_next, [&] { return closed_ || me.socket; });
      if (!me.socket) {
        std::erase(waiting_, &me);
        return;
      }
      socket = *std::move(me.socket);
    }
  }

  const std::string name_;
  const std::function<void(os::Socket)> serve_;
  std::mutex mutex_;
  std::vector<Waiting*> waiting_;  // Threads that wait for a connection, the last to wait last.
  bool closed_ = false;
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
