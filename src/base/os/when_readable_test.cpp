#include "base/os/when_readable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>

#include "base/os/fd.h"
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

}  // namespace
}  // namespace kiv::os
