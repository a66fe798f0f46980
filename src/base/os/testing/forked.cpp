#include "base/os/testing/forked.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/testing/results.h"
#include "base/os/this_process.h"
#include "base/os/thread.h"

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer ends a child forked beside other threads once it starts a thread of its
// own, unless told otherwise. Once a test has started one of the threads that live as long as the
// process (the waiting thread, the maker of files ahead), every later child is such a child, and a
// child that starts threads is what the product makes when it forks. Races are still reported.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace kiv::os::testing {
namespace {

pid_t start_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  must(checked(child));
  if (child != 0) return child;

  const auto ran = catch_fault(body);
  if (!ran) report("{}", ran.error());
  std::fflush(nullptr);
  exit_process(ran && !::testing::Test::HasFailure() ? 0 : 1);
}

int wait_for(pid_t child) {
  int status = 0;
  must(checked(retry_interrupted([&] { return ::waitpid(child, &status, 0); })));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ForkedRun run_forked(const std::function<void()>& body) {
  const Fd out = must(owned(::memfd_create("out", MFD_CLOEXEC)));
  const Fd err = must(owned(::memfd_create("err", MFD_CLOEXEC)));
  const int status = wait_for(start_child([&] {
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    body();
  }));
  return {status, must(read_from(out, 0)), must(read_from(err, 0))};
}

void run_in_processes(int count, const std::function<void(int)>& body) {
  // The children start together, when the gate's last writer closes.
  Pipe gate = must(make_pipe());
  std::vector<pid_t> children;
  children.reserve(count);
  for (int index = 0; index < count; ++index) {
    children.push_back(start_child([&] {
      gate.writer.reset();
      must(read_to_end(gate.reader));
      body(index);
    }));
  }
  gate.writer.reset();
  for (const pid_t child : children) EXPECT_EQ(wait_for(child), 0) << "a forked process failed";
}

}  // namespace kiv::os::testing
