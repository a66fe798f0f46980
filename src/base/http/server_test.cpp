#include "base/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/fd.h"
#include "base/os/output.h"
#include "base/os/socket.h"
#include "base/os/testing/forked.h"
#include "base/os/this_process.h"

namespace kiv::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string exchange(std::uint16_t port, std::string_view request) {
  auto socket = os::Socket::connect_tcp(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(5));
  EXPECT_TRUE(socket) << socket.error().text;
  EXPECT_TRUE(os::write_all(socket->fd(), request));
  auto answer = os::read_to_end(socket->fd(), SIZE_MAX, std::chrono::seconds(5));
  return answer.value_or("<read failed>");
}

// Gives `pieces` pieces of "abc", and then fails or ends.
BodySource counted(int pieces, bool then_fail = false) {
  return [pieces, then_fail]() mutable -> Result<std::optional<std::string>> {
    if (pieces-- > 0) return std::string("abc");
    if (then_fail) return fail("source broke off");
    return std::nullopt;
  };
}

std::unique_ptr<Server> serve(Handler handler, ServerOptions options = {}) {
  std::vector<Listener> listeners;
  listeners.push_back(*Listener::bind("127.0.0.1", 0));
  auto server = Server::start(std::move(listeners), std::move(handler), options);
  EXPECT_TRUE(server);
  return std::move(*server);
}

TEST(HttpServer, StreamsBodiesWithAndWithoutALength) {
  const auto server = serve([](const Request& request) {
    Response response{.status = 200, .head = request.method == "HEAD"};
    if (request.target == "/sized") response.headers = {{"content-length", "6"}};
    if (request.target == "/short") response.headers = {{"content-length", "9"}};
    response.body = counted(2, request.target == "/broken");
    return response;
  });
  const auto sized = exchange(server->port(), "GET /sized HTTP/1.0\r\n\r\n");
  EXPECT_THAT(sized, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(sized, HasSubstr("\r\n\r\nabcabc"));

  const auto chunked = exchange(server->port(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(chunked, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(chunked, HasSubstr("3\r\nabc\r\n3\r\nabc\r\n0\r\n\r\n"));

  // The client must see the connection end before the body it was promised is complete.
  const auto short_body = exchange(server->port(), "GET /short HTTP/1.1\r\n\r\n");
  EXPECT_THAT(short_body, HasSubstr("content-length: 9"));
  EXPECT_FALSE(short_body.ends_with("abcabcabc"));
  const auto broken = exchange(server->port(), "GET /broken HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(broken.ends_with("0\r\n\r\n"));

  // HEAD keeps the length that GET would send, and sends no body.
  const auto head = exchange(server->port(), "HEAD /sized HTTP/1.0\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("content-length: 6\r\n"));
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

TEST(HttpServer, RawTargetAndPersistentConnections) {
  const auto server = serve(
      [](const Request& request) { return text_response(200, request.target + "\n", false); });
  const auto both = exchange(server->port(),
                             "GET /a%2Fb?x=%41 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                             "GET /two HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(both, HasSubstr("/a%2Fb?x=%41\n"));
  EXPECT_THAT(both, HasSubstr("/two\n"));
}

TEST(HttpServer, LoopbackGuardRefusesOtherHostNames) {
  const auto server = serve([](const Request&) { return text_response(200, "ok\n", false); },
                            {.loopback_hosts_only = true});
  for (const std::string host : {"localhost:80", "127.0.0.1", "[::1]:5474", "a.localhost"}) {
    EXPECT_THAT(exchange(server->port(), "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n"),
                StartsWith("HTTP/1.0 200"))
        << host;
  }
  EXPECT_THAT(exchange(server->port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200"));
  const auto rebound = exchange(server->port(), "GET / HTTP/1.0\r\nHost: evil.example:80\r\n\r\n");
  EXPECT_THAT(rebound, StartsWith("HTTP/1.0 403"));
  EXPECT_THAT(rebound, HasSubstr("HOST_REFUSED: evil.example:80 is not a loopback name\n"));
  EXPECT_FALSE(is_loopback_host("127.0.0.1.evil.example"));
  EXPECT_FALSE(is_loopback_host("localhost.example"));
}

TEST(HttpServer, AnswersOnlyItsOwnAccountWhenAsked) {
  const auto server = serve([](const Request&) { return text_response(200, "mine\n", false); },
                            {.own_account_only = true});
  EXPECT_THAT(exchange(server->port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200"));

  constexpr int no_other_account = 77;
  const auto other = os::testing::run_forked([&] {
    // Only root can become another account; one that is already nobody would ask as itself.
    if (::geteuid() != 0 || ::setuid(65534) != 0) os::exit_process(no_other_account);
    // A persistent connection, which the refusal closes.
    os::print("{}", exchange(server->port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  });
  if (other.status == no_other_account) GTEST_SKIP() << "another account needs a run as root";
  EXPECT_THAT(other.out, StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(other.out, HasSubstr("\r\n\r\nACCOUNT_REFUSED: this server answers only the "
                                   "account that runs it, and root\n"));
  EXPECT_THAT(other.out, Not(HasSubstr("mine")));
}

// Another account's connections are answered before they send anything, and take no place: not
// even one that waits for its request, which a newcomer of the owner's would push out.
TEST(HttpServer, AnotherAccountsConnectionsAreRefusedAtOnceAndTakeNoPlace) {
  const auto server = serve([](const Request&) { return text_response(200, "mine\n", false); },
                            {.own_account_only = true,
                             .idle_timeout = std::chrono::seconds(30),
                             .request_timeout = std::chrono::seconds(30),
                             .max_connections = 1});
  auto waiting =
      os::Socket::connect_tcp(fmt::format("127.0.0.1:{}", server->port()), std::chrono::seconds(5));
  ASSERT_TRUE(waiting);

  constexpr int no_other_account = 77;
  const auto other = os::testing::run_forked([&] {
    if (::geteuid() != 0 || ::setuid(65534) != 0) os::exit_process(no_other_account);
    std::vector<os::Socket> idle;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(*os::Socket::connect_tcp(fmt::format("127.0.0.1:{}", server->port()),
                                              std::chrono::seconds(5)));
    }
    for (const os::Socket& connection : idle) {
      // Nothing is sent: the answer must not wait for a request.
      const auto answer = os::read_to_end(connection.fd(), SIZE_MAX, std::chrono::seconds(5));
      os::print("{}|", answer.value_or("<none>"));
    }
  });
  if (other.status == no_other_account) GTEST_SKIP() << "another account needs a run as root";
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 77"
      "\r\nconnection: close\r\n\r\nACCOUNT_REFUSED: this server answers only the account that "
      "runs it, and root\n|";
  EXPECT_EQ(other.out, refusal + refusal + refusal);

  ASSERT_TRUE(os::write_all(waiting->fd(), "GET / HTTP/1.0\r\n\r\n"));
  const auto answered = os::read_to_end(waiting->fd(), SIZE_MAX, std::chrono::seconds(5));
  EXPECT_THAT(answered.value_or(""), StartsWith("HTTP/1.0 200"));
}

TEST(HttpServer, StopLetsGoOfThePortAndOpenConnections) {
  auto server = serve([](const Request&) { return text_response(200, "ok\n", false); });
  const std::uint16_t port = server->port();
  auto idle = os::Socket::connect_tcp(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(5));
  ASSERT_TRUE(idle);
  ASSERT_TRUE(os::write_all(idle->fd(), "GET / HTTP/1.1\r\n\r\n"));
  std::array<char, 256> answer{};
  ASSERT_TRUE(os::read_some(idle->fd(), answer, std::chrono::seconds(5)));  // Kept open.
  server->stop();
  const auto rest = os::read_to_end(idle->fd(), SIZE_MAX, std::chrono::seconds(5));
  EXPECT_TRUE(rest || rest.error().kind != ErrorKind::timed_out);
  auto again = Listener::bind("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().text;
}

// Closed by the server: the peer read to its end, or it was reset.
bool closed_unanswered(os::FdRef socket) {
  const auto rest = os::read_to_end(socket, SIZE_MAX, std::chrono::seconds(5));
  return rest ? rest->empty() : rest.error().kind != ErrorKind::timed_out;
}

// A client whose socket leaves from `source`, a loopback address of its own.
os::Fd connect_from(std::string_view source, std::uint16_t port) {
  os::Fd fd = *os::owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, std::string(source).c_str(), &address.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST(HttpServer, BoundsIdleAndOpenConnections) {
  std::promise<void> entered;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const auto server = serve(
      [&entered, released](const Request& request) {
        if (request.target == "/busy") {
          entered.set_value();
          released.wait();
        }
        return text_response(200, "ok\n", false);
      },
      {.idle_timeout = std::chrono::milliseconds(200), .max_connections = 1});
  const std::string address = fmt::format("127.0.0.1:{}", server->port());
  auto silent = os::Socket::connect_tcp(address, std::chrono::seconds(5));
  ASSERT_TRUE(silent);
  ASSERT_TRUE(os::write_all(silent->fd(), "GET / HTTP/1.1\r\n"));  // And never the rest.

  // The silent one is closed once it has been idle too long, and then there is room again.
  EXPECT_TRUE(closed_unanswered(silent->fd()));
  EXPECT_THAT(exchange(server->port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200"));

  // A connection that is being answered keeps its place: another is closed unanswered.
  auto busy = os::Socket::connect_tcp(address, std::chrono::seconds(5));
  ASSERT_TRUE(busy);
  ASSERT_TRUE(os::write_all(busy->fd(), "GET /busy HTTP/1.0\r\n\r\n"));
  entered.get_future().wait();
  auto extra = os::Socket::connect_tcp(address, std::chrono::seconds(5));
  ASSERT_TRUE(extra);
  EXPECT_TRUE(closed_unanswered(extra->fd()));
  release.set_value();
  const auto answered = os::read_to_end(busy->fd(), SIZE_MAX, std::chrono::seconds(5));
  EXPECT_THAT(answered.value_or(""), StartsWith("HTTP/1.0 200"));
}

// Clients that send a byte now and then never go idle, but neither their number nor their
// patience keeps out one that asks at once.
TEST(HttpServer, TricklingClientsGiveWayAndRunOutOfTime) {
  const auto server = serve([](const Request&) { return text_response(200, "ok\n", false); },
                            {.idle_timeout = std::chrono::seconds(5),
                             .request_timeout = std::chrono::milliseconds(600),
                             .max_connections = 3});
  const std::string address = fmt::format("127.0.0.1:{}", server->port());
  std::vector<os::Socket> tricklers;
  for (int i = 0; i < 3; ++i) {
    tricklers.push_back(*os::Socket::connect_tcp(address, std::chrono::seconds(5)));
    ASSERT_TRUE(os::write_all(tricklers.back().fd(), "G"));
  }
  // The oldest unfinished request gives way to the newcomer.
  EXPECT_THAT(exchange(server->port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200"));
  EXPECT_TRUE(closed_unanswered(tricklers.front().fd()));

  const auto began = std::chrono::steady_clock::now();
  std::vector<bool> open(tricklers.size(), true);
  open.front() = false;
  while (std::ranges::count(open, true) > 0 &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(4)) {
    for (std::size_t i = 1; i < tricklers.size(); ++i) {
      if (open[i]) open[i] = os::write_all(tricklers[i].fd(), "E").has_value();
    }
    std::array<char, 16> rest{};
    for (std::size_t i = 1; i < tricklers.size(); ++i) {
      if (open[i] && os::read_some(tricklers[i].fd(), rest, std::chrono::milliseconds(100))) {
        open[i] = false;
      }
    }
  }
  // Well before the idle bound, though none was ever silent for long.
  EXPECT_EQ(std::ranges::count(open, true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// Clients that ask for a large answer and then take none of it never go idle either: the server
// waits on them, and they keep no place from one that asks later.
TEST(HttpServer, ClientsThatTakeNoneOfTheirAnswersGiveWay) {
  const std::string large(8 << 20, 'x');
  const auto server = serve([&large](const Request&) { return text_response(200, large, false); },
                            {.idle_timeout = std::chrono::seconds(20), .max_connections = 2});
  std::vector<os::Fd> readers;
  for (int i = 0; i < 2; ++i) {
    // A small receive buffer, so that the answer cannot all be sent ahead.
    os::Fd fd = *os::owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{
        .sin_family = AF_INET, .sin_port = htons(server->port()), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(os::write_all(fd, "GET / HTTP/1.0\r\n\r\n"));
    std::array<char, 1> first{};
    ASSERT_TRUE(os::read_some(fd, first, std::chrono::seconds(5)));  // Its answer has begun.
    readers.push_back(std::move(fd));
  }
  // Until the server's buffer for each is full.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string answered = exchange(server->port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(answered.substr(0, 16), StartsWith("HTTP/1.0 200"));
  EXPECT_TRUE(answered.ends_with(large));
  // The one whose answer began first was cut short (its first byte was read above).
  const auto rest = os::read_to_end(readers.front(), SIZE_MAX, std::chrono::seconds(5));
  EXPECT_LT(rest.value_or("").size() + 1, answered.size());
}

TEST(HttpServer, BoundsConnectionsFromOneAddress) {
  const auto server = serve([](const Request&) { return text_response(200, "ok\n", false); },
                            {.max_connections = 8, .max_per_address = 2});
  std::vector<os::Fd> held;
  held.push_back(connect_from("127.0.0.2", server->port()));
  held.push_back(connect_from("127.0.0.2", server->port()));
  const os::Fd third = connect_from("127.0.0.2", server->port());
  EXPECT_TRUE(closed_unanswered(third));
  EXPECT_THAT(exchange(server->port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200"));
}

}  // namespace
}  // namespace kiv::http
