#include "base/os/when_readable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>

#include "base/os/fd.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"

namespace kiv::os {
namespace {

using namespace std::chrono_literals;
using namespace os::testing;

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {Fd(ends[0]), Fd(ends[1])};
}

std::size_t thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return std::distance(begin(tasks), end(tasks));
}

TEST(StartWhenReadable, StartsEachBodyOnceItsDescriptorIsReadableAndNoThreadBefore) {
  std::vector<Pipe> pipes(40);
  for (Pipe& pipe : pipes) pipe = make_pipe();
  must(start_when_readable(pipes[0].read, "test-first", [] {}));  // The waiting thread starts.
  const std::size_t before = thread_count();
  std::atomic<int> started = 0;
  for (std::size_t index = 1; index < pipes.size(); ++index) {
    must(start_when_readable(pipes[index].read, "test-started", [&started] { ++started; }));
  }
  sleep_for(50ms);
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(started, 0);

  ASSERT_EQ(::write(pipes[1].write.get(), "x", 1), 1);
  ASSERT_TRUE(wait_until([&] { return started == 1; }));
  for (Pipe& pipe : pipes) pipe.write = Fd();  // A hang-up counts as readable.
  ASSERT_TRUE(wait_until([&] { return started == static_cast<int>(pipes.size()) - 1; }));
}

TEST(StartWhenReadable, WaitsOnAThreadOfItsOwnInAChildForkedAfterThatOfTheParent) {
  Pipe first = make_pipe();
  must(start_when_readable(first.read, "test-parent", [] {}));
  const ForkedRun run = run_forked([] {
    Pipe pipe = make_pipe();
    std::atomic<bool> started = false;
    must(start_when_readable(pipe.read, "test-child", [&started] { started = true; }));
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    EXPECT_TRUE(wait_until([&] { return started.load(); }));
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

// A watch whose each call takes one byte and counts it, and asks for `rest` after a byte 'r'.
ReadableWatch counting_bytes(const Pipe& pipe, std::atomic<int>& calls, Duration rest) {
  return must(ReadableWatch::start(pipe.read, [&pipe, &calls, rest]() -> Duration {
    char byte = 0;
    EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 1);
    ++calls;
    return byte == 'r' ? rest : Duration::zero();
  }));
}

// Writes a byte, and finds after `wait` that the watch has not been called for it.
void expect_uncalled(const Pipe& pipe, const std::atomic<int>& calls, Duration wait) {
  const int before = calls;
  ASSERT_EQ(::write(pipe.write.get(), "y", 1), 1);
  sleep_for(wait);
  EXPECT_EQ(calls, before);
}

// Each call takes one byte, so the watch calls once for each: it calls again while the descriptor
// stays readable.
TEST(ReadableWatch, CallsWhileReadableRestsWhenAskedAndNeverOnceStopped) {
  Pipe pipe = make_pipe();
  std::atomic<int> calls = 0;
  ReadableWatch watch = counting_bytes(pipe, calls, 300ms);
  ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
  ASSERT_TRUE(wait_until([&] { return calls == 3; }));

  ASSERT_EQ(::write(pipe.write.get(), "rx", 2), 2);
  ASSERT_TRUE(wait_until([&] { return calls == 4; }));
  sleep_for(150ms);
  EXPECT_EQ(calls, 4);
  ASSERT_TRUE(wait_until([&] { return calls == 5; }));

  watch.stop();
  expect_uncalled(pipe, calls, 50ms);
}

// Set aside, a watch is not called however long its descriptor stays readable, nor once a rest is
// over; set back, it is called again. Once the watch has stopped, its handle does nothing.
TEST(ReadableWatch, SetAsideIsNotCalledUntilSetBackEvenPastARest) {
  Pipe pipe = make_pipe();
  std::atomic<int> calls = 0;
  ReadableWatch watch = counting_bytes(pipe, calls, 100ms);
  const ReadableWatch::Aside aside = watch.aside();
  aside.set(true);
  expect_uncalled(pipe, calls, 100ms);
  aside.set(false);
  ASSERT_TRUE(wait_until([&] { return calls == 1; }));

  ASSERT_EQ(::write(pipe.write.get(), "r", 1), 1);
  ASSERT_TRUE(wait_until([&] { return calls == 2; }));
  aside.set(true);  // While it rests, or just before.
  expect_uncalled(pipe, calls, 250ms);
  aside.set(false);
  ASSERT_TRUE(wait_until([&] { return calls == 3; }));

  watch.stop();
  aside.set(false);
  aside.set(true);
  expect_uncalled(pipe, calls, 50ms);
}

TEST(ReadableWatch, EndsFromItsOwnCallAndWaitsForACallUnderWay) {
  Pipe pipe = make_pipe();
  std::atomic<int> calls = 0;
  ReadableWatch own;
  own = must(ReadableWatch::start(pipe.read, [&]() -> Duration {
    // A byte of the two is read, which orders the handle's assignment before its use for the
    // thread sanitizer, as the wait in epoll does not. Only the stop keeps it from being called
    // again.
    char byte = 0;
    EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 1);
    ++calls;
    own.stop();
    return {};
  }));
  ASSERT_EQ(::write(pipe.write.get(), "xy", 2), 2);
  ASSERT_TRUE(wait_until([&] { return calls == 1; }));
  sleep_for(50ms);
  EXPECT_EQ(calls, 1);

  Pipe slow = make_pipe();
  std::atomic<bool> inside = false, done = false;
  ReadableWatch waited = must(ReadableWatch::start(slow.read, [&]() -> Duration {
    inside = true;
    sleep_for(100ms);
    done = true;
    return 1s;
  }));
  ASSERT_EQ(::write(slow.write.get(), "x", 1), 1);
  ASSERT_TRUE(wait_until([&] { return inside.load(); }));
  waited.stop();
  EXPECT_TRUE(done);
}

TEST(ReadableWatch, AWatcherThatThrowsRestsAndTheWaitingThreadGoesOn) {
  Pipe faulty = make_pipe();
  std::atomic<int> faults = 0;
  ReadableWatch watch = must(ReadableWatch::start(faulty.read, [&]() -> Duration {
    ++faults;
    throw std::runtime_error("a bug");
  }));
  ASSERT_EQ(::write(faulty.write.get(), "x", 1), 1);
  ASSERT_TRUE(wait_until([&] { return faults == 1; }));

  Pipe next = make_pipe();
  std::atomic<bool> started = false;
  must(start_when_readable(next.read, "test-after", [&started] { started = true; }));
  ASSERT_EQ(::write(next.write.get(), "x", 1), 1);
  EXPECT_TRUE(wait_until([&] { return started.load(); }));
  EXPECT_EQ(faults, 1);  // Resting, though still readable.
}

}  // namespace
}  // namespace kiv::os
