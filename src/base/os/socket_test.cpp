/*
 * Runs the socket wrappers against the real kernel, with both ends in this process. Abstract Unix
 * names, loopback TCP and a connected pair are covered in turn. Calls expected to time out get
 * short or zero deadlines, so that the tests stay quick.
 */
#include "base/os/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/os/thread.h"

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::FieldsAre;

std::string own_name() { return fmt::format("kiv-socket-test-{}-{}", own_pid(), now_ms()); }

TEST(Socket, AnAbstractNameHasOneHolderWhoKnowsItsPeers) {
  const std::string name = own_name();
  EXPECT_THAT(Socket::connect_abstract(name, patience), FailsWith(ErrorKind::connection_refused));
  // The kernel's address field holds 108 bytes and an abstract name spends the first on a nul, so
  // 107 is the longest.
  EXPECT_THAT(Listener::bind_abstract(std::string(108, 'n')), FailsWith(ErrorKind::invalid_input));

  const Listener listener = must(Listener::bind_abstract(name));
  EXPECT_THAT(Listener::bind_abstract(name), FailsWith(ErrorKind::address_in_use));
  EXPECT_THAT(listener.accept(0s), FailsWith(ErrorKind::timed_out));
  const Socket client = must(Socket::connect_abstract(name, Deadline::never()));
  // The accepted socket is a temporary that closes at the end of this statement, which is why the
  // write below finds a broken pipe.
  EXPECT_THAT(must(must(listener.accept(0s)).peer_credentials()),
              FieldsAre(own_pid(), ::geteuid(), ::getegid()));
  EXPECT_THAT(write_all(client.fd(), "late"), FailsWith(ErrorKind::broken_pipe));
}

TEST(Socket, ConnectingToAListenerThatAcceptsNoMoreEndsAtTheDeadline) {
  const std::string name = own_name();
  const Listener listener = must(Listener::bind_abstract(name));
  ::listen(listener.fd().get(), 0);
  // With a backlog of 0 the kernel still queues one Unix connection; only the second has to wait.
  const Socket queued = must(Socket::connect_abstract(name, patience));
  EXPECT_THAT(Socket::connect_abstract(name, 20ms), FailsWith(ErrorKind::timed_out));
}

TEST(Socket, CarriesBytesOverLoopback) {
  const Listener listener = must(Listener::bind_loopback());
  const Socket client =
      must(Socket::connect_tcp(fmt::format("127.0.0.1:{}", listener.port()), patience));
  must(write_all(client.fd(), "abc"));
  client.shutdown_writing();

  const Socket server = must(listener.accept(patience));
  char two[2];
  must(read_exact(server.fd(), two, patience));
  EXPECT_EQ(std::string_view(two, 2), "ab");
  // One byte of the three is left, and the shutdown above makes this an end of stream, not a
  // timeout.
  EXPECT_THAT(read_exact(server.fd(), two, patience), FailsWith(ErrorKind::unexpected_eof));

  for (const char* address : {"", "127.0.0.1", "localhost:1", "127.0.0.1:65536", "::1:1", "[:1"}) {
    EXPECT_THAT(Socket::connect_tcp(address, 0s), FailsWith(ErrorKind::invalid_input)) << address;
  }
}

TEST(Socket, ASilentPeerHoldsNobodyPastADeadlineOrAShutdown) {
  const auto ends = must(Socket::pair());
  const Socket& socket = ends.first;
  // At 8 MiB this is more than the socket buffers take, so a write stalls while the other end
  // reads nothing.
  const std::string flood(8 << 20, 'x');
  char byte[1];
  EXPECT_THAT(read_some(socket.fd(), byte, 10ms), FailsWith(ErrorKind::timed_out));
  EXPECT_THAT(write_all(socket.fd(), flood, 10ms), FailsWith(ErrorKind::timed_out));

  const Thread writer = must(Thread::start("writer", [&] {
    EXPECT_THAT(write_all(socket.fd(), flood, patience), FailsWith(ErrorKind::broken_pipe));
  }));
  socket.shutdown();
  EXPECT_EQ(must(read_some(socket.fd(), byte)), 0);
}

}  // namespace
}  // namespace kiv::os::testing
