// brain.ready, by which a brain tells its supervisor that it is up, and from which bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/home/home.h"

namespace kiv::daemon {

Path ready_file_path(const Home& home);

// What is missing or of another type reads as none.
struct Readiness {
  std::optional<std::uint64_t> generation;
  std::optional<std::string> exe_hash;
};
Readiness read_ready(const Home& home);

// Best effort. A file that says as much already only has its time stamp renewed.
void write_ready(const Home& home, std::uint64_t generation,
                 const std::optional<std::string>& exe_hash);

// SHA-256, in hexadecimal, of the bytes that this process runs, even if an update has since
// replaced the file.
std::optional<std::string> current_exe_hash();

}  // namespace kiv::daemon
