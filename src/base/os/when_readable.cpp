#include "base/os/when_readable.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "base/os/poll.h"

namespace kiv::os {
namespace {

using namespace std::chrono_literals;

// A body that could not get its thread is tried again after this.
constexpr auto start_retry = 1s;

struct Pending {
  int fd;
  std::string name;
  std::shared_ptr<Thread::Body> body;  // Kept when its thread cannot start.
};

class Starter {
 public:
  static Result<Starter*> shared() {
    static std::mutex creating;
    static Starter* starter = nullptr;
    const std::lock_guard lock(creating);
    if (!starter) {
      Waker waker = KIV_TRY(Waker::create());
      auto* fresh = new Starter(std::move(waker));  // Lives as long as the process.
      if (const Result<> started = start_detached("when-readable", [fresh] { fresh->run(); });
          !started) {
        delete fresh;
        return fail(started.error());
      }
      starter = fresh;
    }
    return starter;
  }

  void add(Pending pending) {
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(pending));
    }
    waker_.wake();
  }

 private:
  explicit Starter(Waker waker) : waker_(std::move(waker)) {}

  [[noreturn]] void run() {
    bool retrying = false;
    while (true) {
      waker_.clear();
      std::vector<pollfd> watched = descriptors();
      const Result<bool> polled =
          poll(watched, retrying ? Deadline(start_retry) : Deadline::never());
      if (!polled) {
        report("WHEN_READABLE_POLL_FAIL: {} — tried again in a second", polled.error());
        sleep_for(start_retry);
      }
      retrying = !start_ready(watched);
    }
  }

  std::vector<pollfd> descriptors() {
    const std::lock_guard lock(mutex_);
    std::vector<pollfd> watched{{waker_.fd().get(), POLLIN, 0}};
    for (const Pending& pending : pending_) watched.push_back({pending.fd, POLLIN, 0});
    return watched;
  }

  // False when a thread could not be started and its body waits for another try. The list only
  // grows at its end meanwhile, so the first entries are still those that were polled.
  bool start_ready(const std::vector<pollfd>& watched) {
    std::vector<Pending> ready;
    {
      const std::lock_guard lock(mutex_);
      std::vector<Pending> waiting;
      for (std::size_t index = 0; index < pending_.size(); ++index) {
        const bool polled = index + 1 < watched.size();
        (polled && watched[index + 1].revents != 0 ? ready : waiting)
            .push_back(std::move(pending_[index]));
      }
      pending_ = std::move(waiting);
    }
    bool all_started = true;
    for (Pending& pending : ready) {
      const Result<> started = start_detached(pending.name, [body = pending.body] { (*body)(); });
      if (started) continue;
      report("THREAD_START_FAIL:{}: {} — tried again in a second", pending.name, started.error());
      all_started = false;
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(pending));
    }
    return all_started;
  }

  const Waker waker_;
  std::mutex mutex_;
  std::vector<Pending> pending_;
};

}  // namespace

Result<> start_when_readable(FdRef fd, std::string name, Thread::Body body) {
  Starter* starter = KIV_TRY(Starter::shared());
  starter->add({fd.get(), std::move(name), std::make_shared<Thread::Body>(std::move(body))});
  return {};
}

}  // namespace kiv::os
