// Clients of the HTTP server as a hostile host plays them: several connections at once from a
// few addresses, each sending its bytes in pieces, with pauses, half-closing or leaving. The input
// is a script of steps, each a byte of what to do and a byte of whom to do it to:
//
//   0 connect from 127.0.0.<n+1>   1 send the next (two bytes, big-endian) bytes of the input
//   2 pause <n> ms (at most 60 in all)   3 shut writing   4 close
//
// Whatever the script does, the server answers in HTTP or closes; its handler never sees a head
// larger than the reader's bound; of the connections that got an answer and are still open,
// there are never more than the server keeps, in all or from one address; and a client that the
// script never closed is never refused as another account's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "check.h"
#include "http_input.h"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t max_connections = 4;
constexpr std::size_t max_per_address = 2;
constexpr std::size_t addresses = 3;
constexpr std::size_t max_clients = 10;
// The reader holds a head, its first line and every header with its line end, to about 8 KiB,
// counting from where its reads happen to fall; it never takes twice that.
constexpr std::size_t head_limit = 16 << 10;

// Of this process, from /proc.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

struct Fixture {
  std::size_t threads = 0;  // Those of the process while no connection is open.
  std::mutex mutex;
  std::size_t largest_head = 0;  // Of those that the handler saw.
  std::unique_ptr<http::Server> server;

  Fixture() {
    server = fuzz::loopback_server(
        [this](const http::Request& request) {
          std::size_t head = request.method.size() + request.target.size() + 11;
          for (const auto& [name, value] : request.headers) head += name.size() + value.size() + 4;
          {
            std::lock_guard lock(mutex);
            largest_head = std::max(largest_head, head);
          }
          // A large answer keeps the server waiting on a client that does not read it yet.
          const bool large = request.target.starts_with("/large");
          return http::text_response(200, large ? std::string(1 << 20, 'x') : request.target + "\n",
                                     request.method == "HEAD");
        },
        {.name = "fuzz-head",
         .own_account_only = true,
         .idle_timeout = 5s,
         .request_timeout = 40ms,
         .max_connections = max_connections,
         .max_per_address = max_per_address});
    threads = thread_count();
  }
};

Fixture& fixture() {
  static Fixture made;
  return made;
}

struct Client {
  int fd = -1;
  std::size_t address = 0;
  std::string received;
  bool ended = false;  // The server closed, or the script did.
};

int connect_from(std::size_t address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(address));
  FUZZ_CHECK(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  FUZZ_CHECK(connected == 0 || errno == EINPROGRESS);
  pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
  FUZZ_CHECK(::poll(&ready, 1, 5000) == 1);
  return fd;
}

// Takes in what has come; waits up to `wait` for the first of it.
void take_in(Client& client, std::chrono::milliseconds wait) {
  if (client.fd < 0 || client.ended) return;
  pollfd ready{.fd = client.fd, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return;
  while (true) {
    char buffer[64 << 10];
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      client.received.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) client.ended = true;
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

void send_some(Client& client, std::string_view bytes) {
  if (client.fd < 0) return;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) {
      // The server reads no more for now: what is left is not sent, as a client would give up.
      take_in(client, 1ms);
      pollfd ready{.fd = client.fd, .events = POLLOUT, .revents = 0};
      if (::poll(&ready, 1, 5) == 1) continue;
    }
    return;
  }
}

// Those that had an answer and that the server has not closed, counted in all and by address.
struct Count {
  std::size_t all = 0;
  std::map<std::size_t, std::size_t> by_address;
  bool within_bounds() const {
    for (const auto& [address, count] : by_address) {
      if (count > max_per_address) return false;
    }
    return all <= max_connections;
  }
};

// Takes in what comes, until nothing has for `quiet`.
void settle(std::vector<Client>& clients, std::chrono::milliseconds quiet) {
  while (true) {
    std::vector<pollfd> watched;
    std::vector<Client*> whose;
    for (Client& client : clients) {
      if (client.fd < 0 || client.ended) continue;
      watched.push_back({.fd = client.fd, .events = POLLIN, .revents = 0});
      whose.push_back(&client);
    }
    if (watched.empty() ||
        ::poll(watched.data(), watched.size(), static_cast<int>(quiet.count())) <= 0) {
      return;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents != 0) take_in(*whose[i], 0ms);
    }
  }
}

Count answered_and_open(std::vector<Client>& clients, std::chrono::milliseconds quiet) {
  settle(clients, quiet);
  Count count;
  for (const Client& client : clients) {
    if (client.fd < 0 || client.ended || client.received.empty()) continue;
    ++count.all;
    ++count.by_address[client.address];
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& here = fixture();
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  std::vector<Client> clients;
  clients.reserve(max_clients);
  int paused_ms = 0;
  for (std::size_t at = 0; at + 2 <= script.size();) {
    const auto step = static_cast<unsigned char>(script[at]) % 5;
    const auto whom = static_cast<unsigned char>(script[at + 1]);
    at += 2;
    Client* client = clients.empty() ? nullptr : &clients[whom % clients.size()];
    switch (step) {
      case 0:
        if (clients.size() < max_clients) {
          const std::size_t address = whom % addresses;
          clients.push_back({.fd = connect_from(address, here.server->port()), .address = address});
        }
        break;
      case 1: {
        if (at + 2 > script.size()) break;
        const std::size_t length = (static_cast<unsigned char>(script[at]) << 8) |
                                   static_cast<unsigned char>(script[at + 1]);
        at += 2;
        const std::string_view bytes = script.substr(at, length);
        at += bytes.size();
        if (client != nullptr) send_some(*client, bytes);
        break;
      }
      case 2:
        if (const int ms = std::min<int>(whom % 16, 60 - paused_ms); ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          paused_ms += ms;
        }
        break;
      case 3:
        if (client != nullptr && client->fd >= 0) ::shutdown(client->fd, SHUT_WR);
        break;
      case 4:
        if (client != nullptr && client->fd >= 0) {
          ::close(client->fd);
          client->fd = -1;
        }
        break;
    }
    if (client != nullptr) take_in(*client, 0ms);
  }

  Count count = answered_and_open(clients, 2ms);
  // A connection that the server cut may show its end a moment late.
  for (int round = 0; round < 50 && !count.within_bounds(); ++round) {
    count = answered_and_open(clients, 20ms);
  }
  FUZZ_CHECK(count.within_bounds());
  for (Client& client : clients) {
    if (!client.received.empty()) FUZZ_CHECK(client.received.starts_with("HTTP/1."));
    // The handler never answers 403, nor echoes a space.
    if (client.fd >= 0) FUZZ_CHECK(client.received.find(" 403 ") == std::string::npos);
    if (client.fd >= 0) ::close(client.fd);
  }
  // Each connection's thread ends once its client has gone, before the next input begins and before
  // the leak check looks at what this one left.
  for (int round = 0; round < 500 && thread_count() > here.threads; ++round) {
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(here.mutex);
  FUZZ_CHECK(here.largest_head <= head_limit);
  here.largest_head = 0;
  return 0;
}
