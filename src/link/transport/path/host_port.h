// Where a server of the user's listens, as "HOST:PORT": an address, or a name that the system
// looks up when it is asked.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "base/os/socket_addr.h"

namespace kiv::transport {

// The address of a HOST:PORT whose HOST is one, or none where HOST is a name, which is not looked
// up. Fails with invalid_input when the text is no HOST:PORT.
Result<std::optional<os::SocketAddr>> parse_udp_server(std::string_view text);

// The first address that the name has in `family`, or in any family. Fails with invalid_input when
// the text is no HOST:PORT, with not_found when the name has no such address, and with timed_out
// when the resolver got no answer.
Result<os::SocketAddr> find_udp_server(std::string_view text,
                                       std::optional<os::IpFamily> family = std::nullopt);

// `find_udp_server` on a thread of its own, which nobody waits for: a resolver may take long to
// answer, or never answer, and whoever asked may give up on it meanwhile.
class HostLookup {
 public:
  static Result<std::shared_ptr<HostLookup>> start(
      std::string host_port, std::optional<os::IpFamily> family = std::nullopt);

  // What the lookup found, once it has ended; none once given up, or at the deadline.
  std::optional<Result<os::SocketAddr>> wait(os::Deadline until = os::Deadline::never()) const;
  // Ends every wait at once, and each later one. Safe from any thread.
  void give_up();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::optional<Result<os::SocketAddr>> found_;
  bool given_up_ = false;
};

}  // namespace kiv::transport
