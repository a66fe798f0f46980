// Bytes that a client sends to the HTTP server, over a real loopback connection to a server that
// refuses Hosts that are no loopback name and accounts other than its own, as the web server does.
// The server answers with HTTP or closes, never waits for more than the client sent, and never
// takes its own account's client for another's; its handler sees no Host that the server should
// refuse.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"
#include "check.h"
#include "http_input.h"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::mutex mutex;
  std::vector<std::string> hosts;  // Those that the handler saw.
  std::unique_ptr<http::Server> server;

  Fixture() {
    server = fuzz::loopback_server(
        [this](const http::Request& request) {
          {
            std::lock_guard lock(mutex);
            for (const auto& [name, value] : request.headers) {
              if (name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' &&
                  (name[2] | 0x20) == 's' && (name[3] | 0x20) == 't') {
                hosts.push_back(value);
              }
            }
          }
          return http::text_response(200, request.method + " " + request.target + "\n",
                                     request.method == "HEAD");
        },
        {.name = "fuzz-http",
         .loopback_hosts_only = true,
         .own_account_only = true,
         .idle_timeout = 2s});
  }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

// Everything the server sends until it closes; fails the input when it takes longer than the idle
// bound and a margin.
std::string exchange(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0);
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& here = fixture();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string answer = exchange(here.server->port(), bytes);
  if (!answer.empty()) FUZZ_CHECK(answer.starts_with("HTTP/1."));
  // An answer's body begins with a method, which holds no colon, or is a refusal.
  FUZZ_CHECK(answer.find("\r\n\r\nACCOUNT_REFUSED:") == std::string::npos);
  std::lock_guard lock(here.mutex);
  for (const std::string& host : here.hosts) FUZZ_CHECK(http::is_loopback_host(host));
  here.hosts.clear();
  return 0;
}
