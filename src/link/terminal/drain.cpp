#include "link/terminal/drain.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "link/terminal/dsr_splitter.h"
#include "link/terminal/pty_master.h"

namespace kiv::terminal {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t chunk_size = 8192;
// Chunks read from one terminal before the others get their turn.
constexpr int chunks_a_turn = 4;

}  // namespace

struct Drain::Progress {
  std::atomic<std::uint64_t> bytes_forwarded = 0;
  std::atomic<bool> stop_asked = false;
  os::StopFlag ended;
};

// The one thread that waits for the output of every terminal, so that an idle session costs
// none. It starts with the first drain and lives as long as the process. It waits in epoll, whose
// wake costs the same however many terminals are idle beside the one that spoke.
class Drain::Loop {
 public:
  static Result<Loop*> shared() {
    static std::mutex creating;
    static Loop* loop = nullptr;
    const std::lock_guard lock(creating);
    if (!loop) {
      os::Waker waker = KIV_TRY(os::Waker::create());
      os::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll) return fail(os_error());
      auto* fresh = new Loop(std::move(waker), std::move(epoll));  // Lives as long as the process.
      KIV_TRY(fresh->watch(EPOLL_CTL_ADD, fresh->waker_.fd(), EPOLLIN, nullptr));
      if (const Result<> started = os::start_detached("pty-drain", [fresh] { fresh->run(); });
          !started) {
        delete fresh;
        return fail(started.error());
      }
      loop = fresh;
    }
    return loop;
  }

  void add(std::shared_ptr<PtyMaster> master, std::shared_ptr<Progress> progress,
           OutputCallback output, CursorSource cursor) {
    auto reading = std::make_unique<Reading>(std::move(master), std::move(progress),
                                             std::move(output), std::move(cursor));
    {
      const std::lock_guard lock(mutex_);
      added_.push_back(std::move(reading));
    }
    wake();
  }

  void wake() const { waker_.wake(); }

 private:
  struct Reading;

  // What an event names: a terminal, or the waker beside it. The loop's own waker is null.
  struct Watch {
    Reading* reading;
    bool is_waker;
  };

  // One terminal's reader. Only the loop's thread touches it.
  struct Reading {
    Reading(std::shared_ptr<PtyMaster> master_, std::shared_ptr<Progress> progress_,
            OutputCallback output_, CursorSource cursor_)
        : master(std::move(master_)),
          progress(std::move(progress_)),
          output(std::move(output_)),
          cursor(std::move(cursor_)),
          splitter([this](std::string_view chunk) { forward(chunk); }, [this] { answer(); }) {}

    void forward(std::string_view chunk) {
      output(chunk);
      progress->bytes_forwarded += chunk.size();
    }
    void answer() {
      const CursorPosition at = cursor ? cursor() : CursorPosition{};
      master->reply(fmt::format("\x1b[{};{}R", at.row, at.col));
    }
    void finish() {
      splitter.finish();
      progress->ended.stop();
    }

    std::shared_ptr<PtyMaster> master;
    std::shared_ptr<Progress> progress;
    OutputCallback output;
    CursorSource cursor;
    DsrSplitter splitter;
    Watch as_terminal{this, false};
    Watch as_waker{this, true};
    std::uint32_t events = 0;  // What the terminal is watched for.
    bool is_over = false;
  };

  Loop(os::Waker waker, os::Fd epoll) : waker_(std::move(waker)), epoll_(std::move(epoll)) {}

  [[noreturn]] void run() {
    std::array<epoll_event, 64> ready;
    while (true) {
      const int count = ::epoll_wait(epoll_.get(), ready.data(), ready.size(), -1);
      if (count < 0 && errno != EINTR) {
        os::report("PTY_DRAIN_POLL_FAIL: {} — tried again in a second", os_error());
        os::sleep_for(1s);
      }
      bool woken = false;
      for (const epoll_event& event :
           std::span(ready.data(), static_cast<std::size_t>(std::max(count, 0)))) {
        const auto* named = static_cast<const Watch*>(event.data.ptr);
        if (!named) {
          woken = true;
        } else if (named->is_waker || carry_on(*named->reading, event.events)) {
          rearm(*named->reading);
        } else {
          named->reading->is_over = true;
        }
      }
      if (woken) take_added();
      let_go_of_the_ended();
    }
  }

  Result<> watch(int operation, os::FdRef fd, std::uint32_t events, Watch* watch) const {
    epoll_event event{.events = events, .data = {.ptr = watch}};
    return os::checked(::epoll_ctl(epoll_.get(), operation, fd.get(), &event));
  }

  // A terminal that cannot be watched is given up, as one that fails to read would be.
  void take_added() {
    waker_.clear();
    std::vector<std::unique_ptr<Reading>> added;
    {
      const std::lock_guard lock(mutex_);
      added.swap(added_);
    }
    for (auto& reading : added) {
      Reading& taken = *readings_.emplace_back(std::move(reading));
      const Result<> watched =
          watch(EPOLL_CTL_ADD, taken.master->reader_waker(), EPOLLIN, &taken.as_waker);
      if (!watched || !watch(EPOLL_CTL_ADD, taken.master->fd(), 0, &taken.as_terminal)) {
        os::report("PTY_DRAIN_WATCH_FAIL: {} — the terminal's output is not read",
                   watched ? os_error() : watched.error());
        taken.is_over = true;
        continue;
      }
      rearm(taken);
    }
    // A drain that is asked to stop wakes the loop.
    for (const auto& reading : readings_) {
      if (reading->progress->stop_asked) reading->is_over = true;
    }
  }

  // Clears the terminal's waker before it asks what to watch for, as PtyMaster wants.
  void rearm(Reading& reading) {
    reading.master->clear_reader_waker();
    const auto events = static_cast<std::uint32_t>(reading.master->reader_events());
    if (events == reading.events) return;
    reading.events = events;
    std::ignore = watch(EPOLL_CTL_MOD, reading.master->fd(), events, &reading.as_terminal);
  }

  void let_go_of_the_ended() {
    std::erase_if(readings_, [&](const std::unique_ptr<Reading>& reading) {
      if (!reading->is_over) return false;
      std::ignore = ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, reading->master->fd().get(), nullptr);
      std::ignore =
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, reading->master->reader_waker().get(), nullptr);
      reading->finish();
      return true;
    });
  }

  // False once the reading has ended.
  bool carry_on(Reading& reading, std::uint32_t ready) {
    for (int chunk = 0; !reading.progress->stop_asked; ++chunk) {
      if (chunk == chunks_a_turn ||
          (chunk == 0 && (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0)) {
        return true;
      }
      const std::optional<std::size_t> count = reading.master->read_ready(buffer_);
      if (!count) break;
      if (*count == 0) return true;
      reading.splitter.feed({buffer_.data(), *count});
      // A read that left room took all there was: what comes after it, the news of a flush
      // among it, keeps the terminal readable, and the next wait comes back for it at once. A
      // read more to find nothing would cost each echo a call.
      if (*count < buffer_.size()) return true;
    }
    return false;
  }

  const os::Waker waker_;
  const os::Fd epoll_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Reading>> added_;     // Under `mutex_`.
  std::vector<std::unique_ptr<Reading>> readings_;  // The thread's own.
  std::array<char, chunk_size> buffer_;
};

Result<Drain> Drain::spawn(std::shared_ptr<PtyMaster> master, OutputCallback output,
                           CursorSource cursor) {
  Loop* loop = KIV_TRY(Loop::shared());
  const Drain drain(std::make_shared<Progress>());
  loop->add(std::move(master), drain.progress_, std::move(output), std::move(cursor));
  return drain;
}

std::uint64_t Drain::bytes_forwarded() const { return progress_->bytes_forwarded; }

bool Drain::wait_ended(os::Deadline deadline) const { return !progress_->ended.sleep(deadline); }

void Drain::stop() const {
  progress_->stop_asked = true;
  if (const Result<Loop*> loop = Loop::shared()) (*loop)->wake();
}

}  // namespace kiv::terminal
