#include "base/os/socket_owner.h"

#include <unistd.h>

#include <optional>

#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;

TEST(SocketOwner, IsKnownWhileThePeerHoldsItsSocketAndNotAfter) {
  const Listener listener = must(Listener::bind_loopback());
  std::optional<Socket> client =
      must(Socket::connect_tcp(fmt::format("127.0.0.1:{}", listener.port()), patience));
  const Socket accepted = must(listener.accept(patience));

  EXPECT_EQ(must(peer_socket_owner(accepted)), ::geteuid());
  EXPECT_EQ(must(peer_socket_owner(*client)), ::geteuid());

  // Closed by its process, the socket lingers in the kernel with no owner, listed under root.
  client.reset();
  EXPECT_EQ(must(peer_socket_owner(accepted)), std::nullopt);
}

TEST(SocketOwner, OfTheListenerIsKnownWhileItListensWhetherOrNotItAccepted) {
  std::optional<Listener> listener = must(Listener::bind_loopback());
  const Socket waiting =
      must(Socket::connect_tcp(fmt::format("127.0.0.1:{}", listener->port()), patience));
  // The connection waits in the queue, held by no process yet: its listener is asked of.
  EXPECT_EQ(must(peer_socket_owner(waiting)), std::nullopt);
  EXPECT_EQ(must(listening_socket_owner(waiting)), ::geteuid());

  // Its queue is reset with it: whoever listens on the port later has not got this connection.
  listener.reset();
  const auto after = listening_socket_owner(waiting);
  EXPECT_FALSE(after && *after);
}

TEST(SocketOwner, IsOnlyAskedOfTcp) {
  const auto ends = must(Socket::pair());
  EXPECT_THAT(peer_socket_owner(ends.first), FailsWith(ErrorKind::invalid_input));
  EXPECT_THAT(listening_socket_owner(ends.first), FailsWith(ErrorKind::invalid_input));
}

}  // namespace
}  // namespace kiv::os::testing
