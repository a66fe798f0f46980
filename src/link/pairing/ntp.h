// Asks a time server (SNTP, RFC 4330) what time it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/os/clock.h"

namespace kiv::pairing {

// `server` is "host:port". After the system's resolver has answered, each address, IPv4 first, has
// `timeout` to reply. None if no address gives a usable time.
std::optional<std::uint64_t> query_unix_secs(std::string_view server, os::Duration timeout);

}  // namespace kiv::pairing
