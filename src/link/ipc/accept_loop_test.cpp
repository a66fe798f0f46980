#include "link/ipc/accept_loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "base/os/fd.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/os/when_readable.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;
using os::testing::must;

// A socket made while descriptors are to be had, connected once they are not.
int connect_abstract(int fd, std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
}

// Standard error, for as long as it lives, into a pipe that the test reads.
class CapturedStderr {
 public:
  CapturedStderr() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    for (const int fd : {saved_, pipe_[0], pipe_[1]}) ::close(fd);
  }

  // What has come so far.
  const std::string& text() {
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
      text_.append(buffer, got);
    return text_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// A listener of this process's own, and the flag that stops its loop.
struct Listening {
  explicit Listening(std::string_view what)
      : name(fmt::format("kiv-accept-{}-test-{}.sock", what, ::getpid())),
        listener(must(os::Listener::bind_abstract(name))) {
    must(stop.fd());
  }

  const std::string name;
  const os::Listener listener;
  os::StopFlag stop;
};

// The loop on a thread of its own, stopped and joined however the test ends, so that a failed
// assertion reports itself rather than ending the run.
class Running {
 public:
  Running(const os::Listener& listener, os::StopFlag& stop, std::function<void(os::Socket)> serve)
      : stop_(stop), thread_([&listener, &stop, serve = std::move(serve)] {
          must(accept_loop(listener, stop, "test-conn", serve));
        }) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { end(); }

  void end() {
    if (!thread_.joinable()) return;
    stop_.stop();
    thread_.join();
  }

 private:
  os::StopFlag& stop_;
  std::thread thread_;
};

TEST(AcceptLoop, ReportsAFailedAcceptAndKeepsAccepting) {
  auto [name, listener, stop] = Listening("loop");
  std::atomic<int> served = 0;
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  CapturedStderr said;
  Running loop(listener, stop, [&](os::Socket) { ++served; });

  // A first connection shows the loop running: under the undefined-behaviour sanitizer, its start
  // checks a type, which takes a pipe, and no descriptor is left for that below.
  const os::Fd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect_abstract(first.get(), name), 0);
  ASSERT_TRUE(os::testing::wait_until([&] { return served.load() == 1; }));

  // With no descriptor to spare, the connection cannot be taken yet.
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  const int lowest_free = ::dup(client);
  ::close(lowest_free);
  rlimit none = limits;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  ASSERT_EQ(connect_abstract(client, name), 0);
  const bool told = os::testing::wait_until([&] { return said.text().contains('\n'); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
  ASSERT_TRUE(told);

  EXPECT_TRUE(os::testing::wait_until([&] { return served.load() == 2; }));
  loop.end();
  ::close(client);
  EXPECT_THAT(said.text(),
              ::testing::MatchesRegex("ACCEPT_FAIL:test-conn: .* — still accepting\n"));
}

// A connection after another is served by a thread that served one before, and one that lasts
// holds nobody up; once the loop ends, no thread is left waiting with what `serve` holds.
TEST(AcceptLoop, ReusesThreadsForShortConnectionsAndGivesEachThatLastsItsOwn) {
  auto [name, listener, stop] = Listening("reuse");
  std::mutex mutex;
  std::set<pid_t> threads;
  std::atomic<int> served = 0, inside = 0;
  std::atomic<bool> let_go = false;
  const auto held = std::make_shared<int>();
  const std::function<void(os::Socket)> serve = [&, held](os::Socket socket) {
    {
      const std::lock_guard lock(mutex);
      threads.insert(::gettid());
    }
    char first = 0;
    std::ignore = os::read_some(socket.fd(), {&first, 1}, 5s);
    ++inside;
    while (first == 'h' && !let_go) std::this_thread::sleep_for(1ms);
    --inside;
    ++served;
  };
  Running loop(listener, stop, serve);

  for (int round = 1; round <= 50; ++round) {
    const os::Socket client = must(os::Socket::connect_abstract(name, 5s));
    must(os::write_all(client.fd(), "x"));
    ASSERT_TRUE(os::testing::wait_until([&] { return served.load() == round; }));
  }
  EXPECT_LE(threads.size(), 5U);

  std::vector<os::Socket> lasting;
  for (int held_open = 0; held_open < 8; ++held_open) {
    lasting.push_back(must(os::Socket::connect_abstract(name, 5s)));
    must(os::write_all(lasting.back().fd(), "h"));
  }
  EXPECT_TRUE(os::testing::wait_until([&] { return inside.load() == 8; }));
  let_go = true;
  EXPECT_TRUE(os::testing::wait_until([&] { return served.load() == 58; }));

  loop.end();
  // Sooner than a waiting thread would end by itself.
  EXPECT_TRUE(os::testing::wait_until([&] { return held.use_count() == 2; }, 5s));
}

// Whether a thread of this process waits in ppoll(2), as one does on the listener for the next
// connection.
bool waits_in_ppoll(pid_t thread) {
  std::ifstream said(fmt::format("/proc/self/task/{}/syscall", thread));
  long number = -1;
  return said >> number && number == SYS_ppoll;
}

// The thread that served a connection takes the next itself: it is served while the process's
// waiting thread is held up elsewhere. The stop ends that thread's wait on the listener before the
// loop returns.
TEST(AcceptLoop, TheThreadThatServedTakesTheNextConnectionWithoutTheWaitingThread) {
  auto [name, listener, stop] = Listening("lead");
  std::mutex mutex;
  std::vector<pid_t> threads;
  const std::function<void(os::Socket)> serve = [&](os::Socket) {
    const std::lock_guard lock(mutex);
    threads.push_back(::gettid());
  };
  const auto served = [&] {
    const std::lock_guard lock(mutex);
    return threads;
  };
  Running loop(listener, stop, serve);
  const os::Socket first = must(os::Socket::connect_abstract(name, 5s));
  ASSERT_TRUE(os::testing::wait_until([&] { return served().size() == 1; }));
  ASSERT_TRUE(os::testing::wait_until([&] { return waits_in_ppoll(served()[0]); }));

  int held_up[2];
  ASSERT_EQ(::pipe2(held_up, O_CLOEXEC), 0);
  std::atomic<bool> inside = false, let_go = false;
  os::ReadableWatch holding = must(os::ReadableWatch::start(os::FdRef(held_up[0]), [&] {
    inside = true;
    while (!let_go) std::this_thread::sleep_for(1ms);
    char byte = 0;
    std::ignore = ::read(held_up[0], &byte, 1);
    return os::Duration::zero();
  }));
  ASSERT_EQ(::write(held_up[1], "x", 1), 1);
  ASSERT_TRUE(os::testing::wait_until([&] { return inside.load(); }));
  const os::Socket second = must(os::Socket::connect_abstract(name, 5s));
  EXPECT_TRUE(os::testing::wait_until([&] { return served().size() == 2; }));
  let_go = true;
  holding.stop();
  for (const int fd : held_up) ::close(fd);

  ASSERT_EQ(served().size(), 2U);
  EXPECT_EQ(served()[1], served()[0]);
  ASSERT_TRUE(os::testing::wait_until([&] { return waits_in_ppoll(served()[0]); }));
  loop.end();
  EXPECT_FALSE(waits_in_ppoll(served()[0]));
}

// Pages of a thread's stack, from its lowest to `top`, that are in memory.
std::size_t resident_pages(std::uintptr_t lowest, std::uintptr_t top) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  lowest &= ~(page - 1);
  std::vector<unsigned char> resident((top - lowest) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(lowest), resident.size() * page, resident.data()), 0);
  return std::ranges::count_if(resident, [](unsigned char bits) { return bits & 1; });
}

// On the thread's own stack, wherever a sanitizer keeps its locals.
[[gnu::noinline]] void grow_stack(std::size_t bytes) {
  auto* const used = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (std::size_t at = 0; at < bytes; at += 512) used[at] = 1;
}

// A thread that served keeps what serving grew while the next connection may come soon, but gives
// it back long before its wait for one runs out: an idle daemon holds no more than it did.
TEST(AcceptLoop, AThreadThatServedGivesBackItsStackWhileItWaitsForTheNext) {
  auto [name, listener, stop] = Listening("stack");
  std::atomic<std::uintptr_t> lowest = 0, frame = 0;
  std::atomic<std::size_t> grown = 0;
  const std::function<void(os::Socket)> serve = [&](os::Socket) {
    pthread_attr_t attributes;
    void* stack = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ASSERT_EQ(::pthread_attr_getstack(&attributes, &stack, &size), 0);
    ::pthread_attr_destroy(&attributes);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    grow_stack(1 << 20);
    grown = resident_pages(reinterpret_cast<std::uintptr_t>(stack), here);
    lowest = reinterpret_cast<std::uintptr_t>(stack);
    frame = here;
  };
  Running loop(listener, stop, serve);
  const os::Socket client = must(os::Socket::connect_abstract(name, 5s));
  ASSERT_TRUE(os::testing::wait_until([&] { return frame.load() != 0; }));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GE(grown.load(), (1U << 20) / page);
  // Sooner than the thread's wait ends, which would give back its stack too.
  EXPECT_TRUE(os::testing::wait_until(
      [&] { return resident_pages(lowest, frame) + (900U << 10) / page < grown; }, 5s));
  loop.end();
}

// With no thread of the caller's: the waiting thread accepts until the stop, and then lets go of
// what `serve` holds and of the listener.
TEST(AcceptUntil, ServesFromTheWaitingThreadUntilTheStop) {
  auto [name, listener, stop] = Listening("until");
  std::atomic<int> served = 0;
  const auto held = std::make_shared<int>();
  must(accept_until(listener, stop, "test-conn", [&, held](os::Socket) { ++served; }));
  for (int round = 1; round <= 3; ++round) {
    const os::Socket client = must(os::Socket::connect_abstract(name, 5s));
    ASSERT_TRUE(os::testing::wait_until([&] { return served.load() == round; }));
  }

  stop.stop();
  EXPECT_TRUE(os::testing::wait_until([&] { return held.use_count() == 1; }, 5s));
  const os::Socket late = must(os::Socket::connect_abstract(name, 5s));  // Into the backlog.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(served.load(), 3);
}

// A stop that came first: its watch is called at once, while it is being kept.
TEST(AcceptUntil, AStopAlreadyMadeServesNothingAndLetsGo) {
  auto [name, listener, stop] = Listening("stopped");
  stop.stop();
  std::atomic<int> served = 0;
  const auto held = std::make_shared<int>();
  must(accept_until(listener, stop, "test-conn", [&, held](os::Socket) { ++served; }));
  EXPECT_TRUE(os::testing::wait_until([&] { return held.use_count() == 1; }, 5s));
  const os::Socket late = must(os::Socket::connect_abstract(name, 5s));  // Into the backlog.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(served.load(), 0);
}

}  // namespace
}  // namespace kiv::ipc
