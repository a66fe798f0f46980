/*
 * Turns a "HOST:PORT" text into a socket address, first by reading it as a literal address and,
 * failing that, by asking the system's resolver. parse_udp_server makes the checks that need no
 * network, and find_udp_server relies on them when it cuts the text again. HostLookup runs
 * find_udp_server on a detached thread, which leaves the result in found_ under mutex_ and wakes
 * the waiters through done_. That thread shares ownership of the lookup, so the caller may drop it
 * early.
 */
#include "link/transport/path/host_port.h"

#include <netdb.h>

#include <memory>
#include <string>

#include "base/os/thread.h"
#include "base/text/number.h"

namespace kiv::transport {

Result<std::optional<os::SocketAddr>> parse_udp_server(std::string_view text) {
  const auto not_host_port = [&] {
    return fail(ErrorKind::invalid_input, "{:?} is not HOST:PORT", text);
  };
  // The last colon is the one that counts: "[::1]:53" is cut before ":53", not inside the address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return not_host_port();
  // The resolver would take a port of any size and keep its low 16 bits.
  const auto port = text::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  if (!port || *port == 0) return not_host_port();
  if (auto addr = os::SocketAddr::parse(text)) return std::optional(*addr);
  return std::nullopt;
}

Result<os::SocketAddr> find_udp_server(std::string_view text, std::optional<os::IpFamily> family) {
  if (const auto addr = KIV_TRY(parse_udp_server(text))) {
    if (!family || addr->family() == *family) return *addr;
    return fail(ErrorKind::invalid_input, "{} is not an {} address", text,
                *family == os::IpFamily::v4 ? "IPv4" : "IPv6");
  }
  // The text has passed the parse, so the colon exists, and the port is between 1 and 65535.
  const auto colon = text.rfind(':');
  const std::string host(text.substr(0, colon));
  const std::string digits(text.substr(colon + 1));
  const int wanted = !family ? AF_UNSPEC : *family == os::IpFamily::v4 ? AF_INET : AF_INET6;
  // Naming a socket type keeps the resolver from listing an address once per type.
  const addrinfo hints{.ai_flags = AI_NUMERICSERV, .ai_family = wanted, .ai_socktype = SOCK_DGRAM};
  addrinfo* first = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), digits.c_str(), &hints, &first); status != 0) {
    // The resolver's name servers did not answer, which says nothing of the name.
    if (status == EAI_AGAIN) {
      return fail(ErrorKind::timed_out, "the look-up of {} got no answer in time", host);
    }
    return fail(ErrorKind::not_found, "{} cannot be found", host);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(first, ::freeaddrinfo);
  const auto addr = os::SocketAddr::from_system(first->ai_addr);
  if (!addr) return fail(ErrorKind::not_found, "{} cannot be found", host);
  return *addr;
}

Result<std::shared_ptr<HostLookup>> HostLookup::start(std::string host_port,
                                                      std::optional<os::IpFamily> family) {
  auto lookup = std::make_shared<HostLookup>();
  KIV_TRY(os::start_detached("kiv-host-lookup", [lookup, host_port = std::move(host_port), family] {
    // The lock is not held here, so a slow resolver delays neither wait nor give_up.
    auto found = find_udp_server(host_port, family);
    {
      const std::lock_guard lock(lookup->mutex_);
      lookup->found_ = std::move(found);
    }
    lookup->done_.notify_all();
  }));
  return lookup;
}

std::optional<Result<os::SocketAddr>> HostLookup::wait(os::Deadline until) const {
  std::unique_lock lock(mutex_);
  const auto ended = [&] { return given_up_ || found_; };
  if (until.is_never()) {
    done_.wait(lock, ended);
  } else {
    done_.wait_until(lock, until.at(), ended);
  }
  // Giving up wins even over a result that is already there.
  if (given_up_) return std::nullopt;
  return found_;
}

void HostLookup::give_up() {
  {
    const std::lock_guard lock(mutex_);
    given_up_ = true;
  }
  done_.notify_all();
}

}  // namespace kiv::transport
