// Where a server of the user's listens, as "HOST:PORT": an address, or a name that the system
// looks up when it is asked.
#pragma once

#include <optional>
#include <string_view>

#include "base/os/socket_addr.h"

namespace kiv::transport {

// The address of a HOST:PORT whose HOST is one, or none where HOST is a name, which is not looked
// up. Fails with invalid_input when the text is no HOST:PORT.
Result<std::optional<os::SocketAddr>> parse_udp_server(std::string_view text);

// The first address that the name has in `family`, or in any family. Fails with invalid_input when
// the text is no HOST:PORT, and with not_found when the name has no such address.
Result<os::SocketAddr> find_udp_server(std::string_view text,
                                       std::optional<os::IpFamily> family = std::nullopt);

}  // namespace kiv::transport
