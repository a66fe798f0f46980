// The tunnel hub's clients, for any process of this state home. Each call is one connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/os/fd.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "service/shell/link_token.h"
#include "service/shell/tunnel_hub.h"

namespace kiv::shell {

Result<TunnelStreams> tunnel_ensure(const Home& home, const ShellRef& shell,
                                    std::string_view token);
Result<std::optional<std::uint64_t>> tunnel_resolve(const Home& home, const ShellRef& shell,
                                                    TunnelEnd end, std::string_view token);
Result<> tunnel_clear(const Home& home, const ShellRef& shell);

// Streams the input to its end, in chunks that each wait for the hub to take them, and then ends
// the stream when `finish` is set. How many bytes went. A failed read is "stdin read: …", a refusal
// of the hub "send: …".
Result<std::uint64_t> tunnel_send_all(const Home& home, std::uint64_t stream, os::FdRef input,
                                      bool finish);
// What waits for this end now.
Result<Received> tunnel_recv(const Home& home, std::uint64_t stream);

}  // namespace kiv::shell
