// The file that keeps the standard error of the daemon and of its brain.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/home/home.h"

namespace kiv::home {

Path stderr_log_path(const Home& home);

// Points standard error at the log for the rest of the process, and gives the log's path. A log
// that has reached 5 MiB is set aside as the one older generation, first and whenever the process
// is about to write to it after that, so that the two stay within 10 MiB and a line or so; a child
// started meanwhile may write on in the old one. On failure, says so on the old standard error and
// leaves that in place. Call it before any thread starts.
std::optional<Path> install_stderr_log(const Home& home, std::string_view role,
                                       std::uint64_t generation);

}  // namespace kiv::home
