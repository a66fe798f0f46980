/*
 * Runs the client against a real server in the same process, and checks both the answer and that
 * the sockets open during the transfer are closed on exec.
 */
#include "base/http/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"

namespace kiv::http {
namespace {

// The sockets of this process that a program it starts would inherit.
std::vector<std::string> inherited_sockets() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that cannot be read is skipped and does not throw.
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
    const int fd = std::stoi(entry.path().filename().string());
    if (unreadable || !target.string().starts_with("socket:")) continue;
    // Without FD_CLOEXEC a descriptor survives exec.
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) found.push_back(target.string());
  }
  return found;
}

TEST(HttpClient, GetsTheBodyOverASocketThatNoStartedProgramInherits) {
  std::vector<Listener> listeners;
  // Port 0 lets the system choose a free one, which server->port() then gives.
  listeners.push_back(*Listener::bind("127.0.0.1", 0));
  const auto server = Server::start(std::move(listeners), [](const Request& request) {
    return Response{.body = "got " + request.target};
  });
  ASSERT_TRUE(server) << server.error().text;

  std::string body;
  std::vector<std::string> open_while_reading;
  const auto status = get(fmt::format("127.0.0.1:{}", (*server)->port()), "localhost", "/page",
                          [&](std::uint16_t) -> Result<BodySink> {
                            // Taken in the head handler, while the client's sockets are still
                            // open. After get returns they are closed, and the check would pass
                            // whatever their flags were. The server's sockets are covered too.
                            open_while_reading = inherited_sockets();
                            return [&](std::string_view piece) -> Result<> {
                              body += piece;
                              return {};
                            };
                          });
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(body, "got /page");
  EXPECT_THAT(open_while_reading, ::testing::IsEmpty());
}

}  // namespace
}  // namespace kiv::http
