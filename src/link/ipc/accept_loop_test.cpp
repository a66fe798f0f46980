#include "link/ipc/accept_loop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"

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

TEST(AcceptLoop, ReportsAFailedAcceptAndKeepsAccepting) {
  const std::string name = fmt::format("kiv-accept-loop-test-{}.sock", ::getpid());
  const os::Listener listener = must(os::Listener::bind_abstract(name));
  os::StopFlag stop;
  must(stop.fd());
  std::atomic<int> served = 0;
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  CapturedStderr said;
  std::thread loop(
      [&] { must(accept_loop(listener, stop, "test-conn", [&](os::Socket) { ++served; })); });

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

  EXPECT_TRUE(os::testing::wait_until([&] { return served.load() == 1; }));
  stop.stop();
  loop.join();
  ::close(client);
  EXPECT_THAT(said.text(),
              ::testing::MatchesRegex("ACCEPT_FAIL:test-conn: .* — still accepting\n"));
}

}  // namespace
}  // namespace kiv::ipc
