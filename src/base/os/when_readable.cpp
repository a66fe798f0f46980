#include "base/os/when_readable.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/os/output.h"
#include "base/os/this_process.h"

namespace kiv::os {
namespace {

using namespace std::chrono_literals;

// A body that could not get its thread is tried again after this.
constexpr auto start_retry = 1s;

// A body to start once, or a call to make each time.
struct Entry {
  int fd = -1;
  std::string name;
  std::shared_ptr<Thread::Body> body;
  std::shared_ptr<ReadableWatch::Ready> ready;
  bool aside = false;    // Armed for nothing: another thread waits on the descriptor.
  bool resting = false;  // Out of the epoll set until its rest is over.
};

// The waiting thread. It waits in epoll, so that a wake costs the same however many descriptors
// wait with it.
class Loop {
 public:
  // A child forked from this process has no thread in the parent's loop, and makes its own.
  static Result<Loop*> shared() {
    static std::mutex creating;
    static Loop* loop = nullptr;
    static Pid made_by = 0;
    const std::lock_guard lock(creating);
    if (!loop || made_by != own_pid()) {
      Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll) return fail(os_error());
      auto* fresh = new Loop(std::move(epoll));  // Lives as long as the process.
      if (const Result<> started = start_detached("when-readable", [fresh] { fresh->run(); });
          !started) {
        delete fresh;
        return fail(started.error());
      }
      loop = fresh;
      made_by = own_pid();
    }
    return loop;
  }

  Result<std::uint64_t> add(Entry entry) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    KIV_TRY(arm(entry, id));
    entries_.emplace(id, std::move(entry));
    return id;
  }

  // Waits for a call of the entry that is under way, unless it is the caller.
  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    std::ignore = ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
    const Entry removed = std::move(found->second);
    entries_.erase(found);
    if (pthread_equal(pthread_self(), thread_) == 0) {
      finished_.wait(lock, [&] { return running_ != id; });
    }
    lock.unlock();  // What the entry held may end another watch as it goes.
  }

  void set_aside(std::uint64_t id, bool aside) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.aside == aside) return;
    Entry& entry = found->second;
    entry.aside = aside;
    if (entry.resting) return;  // Armed as it says once its rest is over.
    epoll_event event{.events = events_of(entry), .data = {.u64 = id}};
    std::ignore = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, entry.fd, &event);
  }

 private:
  explicit Loop(Fd epoll) : epoll_(std::move(epoll)) {}

  // A body fires once; a call stays armed, unless set aside.
  static std::uint32_t events_of(const Entry& entry) {
    if (entry.body) return EPOLLIN | EPOLLONESHOT;
    return entry.aside ? 0u : std::uint32_t{EPOLLIN};
  }

  Result<> arm(const Entry& entry, std::uint64_t id) const {
    epoll_event event{.events = events_of(entry), .data = {.u64 = id}};
    return checked(::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, entry.fd, &event));
  }

  [[noreturn]] void run() {
    {
      const std::lock_guard lock(mutex_);
      thread_ = pthread_self();
    }
    std::array<epoll_event, 64> ready{};
    while (true) {
      const int count = ::epoll_wait(epoll_.get(), ready.data(), ready.size(), wait_ms());
      if (count < 0 && errno != EINTR) {
        report("WHEN_READABLE_POLL_FAIL: {} — tried again in a second", os_error());
        sleep_for(start_retry);
      }
      for (int index = 0; index < count; ++index) serve(ready[index].data.u64);
      wake_rested();
    }
  }

  void serve(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;  // Removed since the wait.
    Entry& entry = found->second;
    if (entry.body) {
      Entry once = std::move(entry);
      entries_.erase(found);
      lock.unlock();
      std::ignore = ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, once.fd, nullptr);
      const Result<> started = start_detached(once.name, [body = once.body] { (*body)(); });
      if (started) return;
      report("THREAD_START_FAIL:{}: {} — tried again in a second", once.name, started.error());
      lock.lock();
      entries_.emplace(id, std::move(once));
      resting_.push_back({now() + start_retry, id});
      return;
    }
    std::shared_ptr<ReadableWatch::Ready> call = entry.ready;
    const int fd = entry.fd;
    running_ = id;
    lock.unlock();
    // Every descriptor waits behind it, so a fault ends the call and not the thread.
    Duration rest{};
    if (const Result<> called = catch_fault([&] { rest = (*call)(); }); !called) {
      report("WHEN_READABLE_FAULT: {}", called.error());
      rest = start_retry;
    }
    lock.lock();
    running_ = 0;
    finished_.notify_all();
    if (const auto still = entries_.find(id); rest > Duration::zero() && still != entries_.end()) {
      std::ignore = ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      still->second.resting = true;
      resting_.push_back({now() + rest, id});
    }
    lock.unlock();
    call.reset();  // The last share of a watch that ended itself: it may end others.
  }

  // Arms again those whose rest is over. Only the waiting thread calls it.
  void wake_rested() {
    if (resting_.empty()) return;
    const std::lock_guard lock(mutex_);
    const Instant at = now();
    std::vector<Rest> again;  // Those that cannot be armed yet.
    std::erase_if(resting_, [&](const Rest& rest) {
      if (rest.until > at) return false;
      const auto found = entries_.find(rest.id);
      if (found == entries_.end()) return true;
      if (arm(found->second, rest.id)) {
        found->second.resting = false;
      } else {
        again.push_back({at + start_retry, rest.id});
      }
      return true;
    });
    resting_.insert(resting_.end(), again.begin(), again.end());
  }

  int wait_ms() const {
    if (resting_.empty()) return -1;
    Instant first = Instant::max();
    for (const Rest& rest : resting_) first = std::min(first, rest.until);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  struct Rest {
    Instant until;
    std::uint64_t id;
  };

  const Fd epoll_;
  std::mutex mutex_;  // Guards what follows but the rests, and is never held across a call.
  std::condition_variable finished_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t last_id_ = 0;
  std::uint64_t running_ = 0;  // The entry whose call is under way.
  pthread_t thread_{};
  std::vector<Rest> resting_;  // The waiting thread's alone.
};

}  // namespace

Result<> start_when_readable(FdRef fd, std::string name, Thread::Body body) {
  Loop* const loop = KIV_TRY(Loop::shared());
  KIV_TRY(loop->add({.fd = fd.get(),
                     .name = std::move(name),
                     .body = std::make_shared<Thread::Body>(std::move(body))}));
  return {};
}

Result<ReadableWatch> ReadableWatch::start(FdRef fd, Ready ready) {
  Loop* const loop = KIV_TRY(Loop::shared());
  return ReadableWatch(
      KIV_TRY(loop->add({.fd = fd.get(), .ready = std::make_shared<Ready>(std::move(ready))})));
}

ReadableWatch& ReadableWatch::operator=(ReadableWatch&& other) noexcept {
  if (this != &other) {
    stop();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ReadableWatch::Aside::set(bool aside) const {
  if (id_ == 0) return;
  // The loop exists: it made the id.
  Loop::shared().value()->set_aside(id_, aside);
}

void ReadableWatch::stop() {
  if (id_ == 0) return;
  // The loop exists: it made the id.
  Loop::shared().value()->remove(std::exchange(id_, 0));
}

}  // namespace kiv::os
