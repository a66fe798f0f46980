#include "core/home/stderr_log.h"

#include <unistd.h>

#include <tuple>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/this_process.h"

namespace kiv::home {
namespace {

constexpr std::uint64_t roll_size = std::uint64_t{5} << 20;

void roll_if_full(const Path& log) {
  const auto info = os::file_info(log);
  if (info && info->size >= roll_size) std::ignore = os::rename(log, log.native() + ".1");
}

}  // namespace

Path stderr_log_path(const Home& home) { return home.logs_dir() / "daemon.stderr.log"; }

std::optional<Path> install_stderr_log(const Home& home, std::string_view role,
                                       std::uint64_t generation) {
  if (const auto made = os::create_directories(home.logs_dir()); !made) {
    os::report("STDERR_PERSIST_SKIP: could not create {}: {}", home.logs_dir(), made.error());
    return std::nullopt;
  }
  const Path path = stderr_log_path(home);
  roll_if_full(path);
  const auto log = os::open_file(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!log) {
    os::report("STDERR_PERSIST_SKIP: could not open {}: {}", path, log.error());
    return std::nullopt;
  }
  std::ignore = os::write_all(*log, fmt::format("=== kiv {} stderr — generation {} — pid {} ===\n",
                                                role, generation, os::own_pid()));
  ::dup2(log->get(), STDERR_FILENO);
  return path;
}

}  // namespace kiv::home
