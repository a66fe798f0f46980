// Typing what waits in a standard-input shell's spool into its terminal, one row at a time, each
// marked delivered only once the broker says it was written.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"
#include "service/shell/link_token.h"

namespace kiv::shell {

// Starts the daemon first. How many rows went.
Result<std::size_t> deliver_stdin_pending(const Home& home, const ShellRef& shell);
Result<std::size_t> deliver_stdin_pending_in(std::string_view broker_socket, const Home& home,
                                             const ShellRef& shell);

}  // namespace kiv::shell
