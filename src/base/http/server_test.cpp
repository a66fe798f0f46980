#include "base/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/fd.h"
#include "base/os/socket.h"

namespace kiv::http {
namespace {

using ::testing::HasSubstr;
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

TEST(HttpServer, BoundsIdleAndOpenConnections) {
  const auto server = serve([](const Request&) { return text_response(200, "ok\n", false); },
                            {.idle_timeout = std::chrono::milliseconds(200), .max_connections = 1});
  const std::string address = fmt::format("127.0.0.1:{}", server->port());
  auto silent = os::Socket::connect_tcp(address, std::chrono::seconds(5));
  ASSERT_TRUE(silent);
  ASSERT_TRUE(os::write_all(silent->fd(), "GET / HTTP/1.1\r\n"));  // And never the rest.

  // The one connection allowed is taken: another is closed unanswered.
  auto extra = os::Socket::connect_tcp(address, std::chrono::seconds(5));
  ASSERT_TRUE(extra);
  const auto closed = os::read_to_end(extra->fd(), SIZE_MAX, std::chrono::seconds(5));
  EXPECT_TRUE(closed ? closed->empty() : closed.error().kind != ErrorKind::timed_out);

  // The silent one is closed once it has been idle too long, and then there is room again.
  const auto rest = os::read_to_end(silent->fd(), SIZE_MAX, std::chrono::seconds(5));
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(*rest, "");
  EXPECT_THAT(exchange(server->port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200"));
}

}  // namespace
}  // namespace kiv::http
