#include "link/ipc/accept_loop.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/thread.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto pause_after_failure = 50ms;
// Starting a thread costs a connection more than its request: a few that have served one wait for
// the next. They are few, so that an idle daemon holds little, and wait long enough for a caller
// that makes one request after another.
constexpr int most_waiting = 4;
constexpr auto wait_for_next = 10s;

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::string name, std::function<void(os::Socket)> serve)
      : name_(std::move(name)), serve_(std::move(serve)) {}

  // Those waiting end, and let go of what `serve` holds.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }

  Result<> take(os::Socket socket) {
    {
      const std::lock_guard lock(mutex_);
      if (waiting_ > 0) {
        --waiting_;  // This one is spoken for.
        next_.push_back(std::move(socket));
        wake_.notify_one();
        return {};
      }
    }
    return os::start_detached(name_,
                              [self = shared_from_this(), socket = std::move(socket)]() mutable {
                                self->work(std::move(socket));
                              });
  }

 private:
  void work(os::Socket socket) {
    for (;;) {
      serve_(std::move(socket));
      std::unique_lock lock(mutex_);
      if (closed_ || waiting_ >= most_waiting) return;
      ++waiting_;
      if (!wake_.wait_for(lock, wait_for_next, [this] { return closed_ || !next_.empty(); }) ||
          next_.empty()) {
        --waiting_;
        return;
      }
      socket = std::move(next_.front());
      next_.pop_front();
    }
  }

  const std::string name_;
  const std::function<void(os::Socket)> serve_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int waiting_ = 0;  // Threads waiting that no connection is handed to yet.
  bool closed_ = false;
  std::deque<os::Socket> next_;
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
