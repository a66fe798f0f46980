#include "link/terminal/drain.h"

#include <array>
#include <atomic>
#include <mutex>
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
// none. It starts with the first drain and lives as long as the process.
class Drain::Loop {
 public:
  static Result<Loop*> shared() {
    static std::mutex creating;
    static Loop* loop = nullptr;
    const std::lock_guard lock(creating);
    if (!loop) {
      os::Waker waker = KIV_TRY(os::Waker::create());
      auto* fresh = new Loop(std::move(waker));  // Lives as long as the process.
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
  };

  explicit Loop(os::Waker waker) : waker_(std::move(waker)) {}

  [[noreturn]] void run() {
    std::vector<pollfd> watched;
    while (true) {
      waker_.clear();
      take_added();
      watched.assign({{waker_.fd().get(), POLLIN, 0}});
      for (const auto& reading : readings_) {
        reading->master->clear_reader_waker();
        watched.push_back({reading->master->fd().get(), reading->master->reader_events(), 0});
        watched.push_back({reading->master->reader_waker().get(), POLLIN, 0});
      }
      if (const Result<bool> polled = os::poll(watched, os::Deadline::never()); !polled) {
        os::report("PTY_DRAIN_POLL_FAIL: {} — tried again in a second", polled.error());
        os::sleep_for(1s);
        continue;
      }
      std::size_t kept = 0;
      for (std::size_t index = 0; index < readings_.size(); ++index) {
        if (carry_on(*readings_[index], watched[1 + 2 * index].revents)) {
          readings_[kept++] = std::move(readings_[index]);
        }
      }
      readings_.resize(kept);
    }
  }

  void take_added() {
    const std::lock_guard lock(mutex_);
    for (auto& reading : added_) readings_.push_back(std::move(reading));
    added_.clear();
  }

  // False once the reading has ended.
  bool carry_on(Reading& reading, short ready) {
    for (int chunk = 0; !reading.progress->stop_asked; ++chunk) {
      if (chunk == chunks_a_turn || (chunk == 0 && (ready & (POLLIN | POLLHUP | POLLERR)) == 0)) {
        return true;
      }
      const std::optional<std::size_t> count = reading.master->read_ready(buffer_);
      if (!count) break;
      if (*count == 0) return true;
      reading.splitter.feed({buffer_.data(), *count});
    }
    reading.finish();
    return false;
  }

  const os::Waker waker_;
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
