#include "link/ipc/accept_loop.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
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

using ListenerRef = std::shared_ptr<const os::Listener>;

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::string name, std::function<void(os::Socket)> serve, os::Waker closing)
      : name_(std::move(name)), serve_(std::move(serve)), closing_(std::move(closing)) {}

  // Starts the watch that accepts on `listener`, and learns where a thread that has served may wait
  // for the next connection itself before any can ask: the watch may accept at once, and the
  // thread that serves that connection leads once it has.
  Result<os::ReadableWatch> watch(ListenerRef listener, os::ReadableWatch::Ready ready) {
    const std::lock_guard lock(mutex_);
    os::ReadableWatch watch = KIV_TRY(os::ReadableWatch::start(listener->fd(), std::move(ready)));
    listener_ = std::move(listener);
    aside_ = watch.aside();
    return watch;
  }

  // Those waiting end, and let go of what `serve` holds. Once it returns, no thread of these
  // looks at the listener.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    closing_.wake();
    led_.wait(lock, [&] { return !leading_; });
    listener_.reset();
    lock.unlock();
    waiting_.close();
  }

  Result<> take(os::Socket socket) {
    if (waiting_.give(socket)) return {};
    return os::start_detached(name_,
                              [self = shared_from_this(), socket = std::move(socket)]() mutable {
                                self->work(std::move(socket));
                              });
  }

  const std::string& name() const { return name_; }

 private:
  struct Led {
    bool declined = false;  // Another thread leads, or the loop ends.
    std::optional<os::Socket> taken;
  };

  void work(os::Socket socket) {
    for (;;) {
      serve_(std::move(socket));
      Led led = lead();
      std::optional<os::Socket> next = led.declined ? waiting_.next() : std::move(led.taken);
      if (!next) return;
      socket = *std::move(next);
    }
  }

  // One thread that has served waits on the listener itself, and takes the next connection with
  // no other thread woken, while the waiting thread is set aside. The others wait to be handed one
  // by the waiting thread, which accepts while the leader serves. Nothing once the wait runs out,
  // the loop ends or accepting fails: the waiting thread reports that. No connection is lost to
  // the hand-over: it waits in the listener's queue, and the watch, set back, looks at that queue
  // again; two threads that look at once both accept, and the kernel gives it to one.
  Led lead() {
    ListenerRef listener;
    os::ReadableWatch::Aside aside;
    {
      const std::lock_guard lock(mutex_);
      if (closed_ || leading_ || !listener_) return {.declined = true};
      leading_ = true;
      listener = listener_;
      aside = aside_;
    }
    aside.set(true);
    const os::Deadline until = wait_for_next;
    // What serving grew stays while the next connection comes soon.
    std::optional<os::Deadline> stack_kept_until = os::stack_kept_between_jobs;
    Led led;
    for (;;) {
      std::array<pollfd, 2> watched{{{.fd = listener->fd().get(), .events = POLLIN},
                                     {.fd = closing_.fd().get(), .events = POLLIN}}};
      const Result<bool> ready =
          os::poll(watched, std::min(until, stack_kept_until.value_or(until)));
      if (ready && !*ready && stack_kept_until && !until.passed()) {
        os::release_stack_below();
        stack_kept_until.reset();
        continue;
      }
      if (!ready || !*ready || watched[1].revents != 0) break;
      Result<os::Socket> accepted = listener->accept(0s);
      if (accepted) {
        led.taken = *std::move(accepted);
        break;
      }
      if (accepted.error().kind != ErrorKind::timed_out) break;
    }
    aside.set(false);
    {
      const std::lock_guard lock(mutex_);
      leading_ = false;
    }
    led_.notify_all();
    return led;
  }

  const std::string name_;
  const std::function<void(os::Socket)> serve_;
  const os::Waker closing_;
  os::WaitingThreads<os::Socket> waiting_{most_waiting - 1, wait_for_next};
  std::mutex mutex_;  // Guards what follows.
  std::condition_variable led_;
  ListenerRef listener_;
  os::ReadableWatch::Aside aside_;
  bool leading_ = false;
  bool closed_ = false;
};

// A connection for each call, so that a wake makes no more calls than before: the watch calls
// again while more wait. A failure rests the watch a while.
Result<os::ReadableWatch> watch(ListenerRef listener, const std::shared_ptr<Workers>& workers) {
  return workers->watch(listener, [listener, workers, failing = false]() mutable -> os::Duration {
    Result<os::Socket> accepted = listener->accept(0s);
    const Result<> taken = accepted ? workers->take(*std::move(accepted)) : fail(accepted.error());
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

Result<std::shared_ptr<Workers>> workers_of(const std::string& name,
                                            const std::function<void(os::Socket)>& serve) {
  return std::make_shared<Workers>(name, serve, KIV_TRY(os::Waker::create()));
}

// For a listener that its caller keeps.
ListenerRef borrowed(const os::Listener& listener) { return {std::shared_ptr<void>(), &listener}; }

}  // namespace

Result<> accept_loop(const os::Listener& listener, const os::StopFlag& stop,
                     const std::string& name, const std::function<void(os::Socket)>& serve) {
  const os::FdRef stopped = KIV_TRY(stop.fd());
  const auto workers = KIV_TRY(workers_of(name, serve));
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
                KIV_TRY(workers_of(name, serve))))
      .detach();
  return {};
}

Result<> accept_until(const os::Listener& listener, const os::StopFlag& stop,
                      const std::string& name, const std::function<void(os::Socket)>& serve) {
  struct Watches {
    os::ReadableWatch accepting;
    std::mutex starting;  // Held while the stop's watch is kept, which may be called at once.
    os::ReadableWatch stopping;
  };
  const os::FdRef stopped = KIV_TRY(stop.fd());
  const auto workers = KIV_TRY(workers_of(name, serve));
  const auto watches = std::make_shared<Watches>();
  watches->accepting = KIV_TRY(watch(borrowed(listener), workers));
  // It holds the watches until the stop, when it ends them both.
  const std::lock_guard lock(watches->starting);
  watches->stopping =
      KIV_TRY(os::ReadableWatch::start(stopped, [watches, workers]() -> os::Duration {
        const std::lock_guard kept(watches->starting);
        watches->accepting.stop();
        workers->close();
        watches->stopping.stop();
        return {};
      }));
  return {};
}

}  // namespace kiv::ipc
