#include "core/home/stderr_log.h"

#include <unistd.h>

#include <string>
#include <tuple>

#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/output.h"
#include "base/os/this_process.h"

namespace kiv::home {
namespace {

constexpr std::uint64_t roll_size = std::uint64_t{5} << 20;

void roll_if_full(const Path& log) {
  const auto info = os::file_info(log);
  if (info && info->size >= roll_size) std::ignore = os::rename(log, log.native() + ".1");
}

std::string header(std::string_view role, std::uint64_t generation) {
  return fmt::format("=== kiv {} stderr — generation {} — pid {} ===\n", role, generation,
                     os::own_pid());
}

// What the process's standard error turns over to, once it is installed.
struct Installed {
  Path path;
  std::string role;
  std::uint64_t generation = 0;
  bool given_up = false;  // A turnover failed: the process writes on where it is.
};
Installed* installed = nullptr;

// Written past the lock of standard error's writes, which the caller holds.
void say_directly(std::string_view text) { std::ignore = os::write_all(STDERR_FILENO, text); }

// The daemon and its brain write the one log, each through a descriptor of its own. Whichever
// finds the log full first sets it aside, under a lock on it; the other, finding its descriptor's
// file full and no longer at the path, follows it to the new one. A child started before keeps the
// old one.
void turn_over(Installed& log) {
  auto old = os::duplicate(os::FdRef(STDERR_FILENO));
  if (!old) return;
  const auto held = os::FileLock::acquire(*std::move(old));
  if (!held) return;
  const auto own = os::file_info(held->fd());
  if (!own) return;
  // Elsewhere, the other got here first, and this one follows it.
  if (const auto at_path = os::file_info(log.path); at_path && at_path->is_same_file(*own)) {
    if (const auto set_aside = os::rename(log.path, log.path.native() + ".1"); !set_aside) {
      log.given_up = true;
      return say_directly(fmt::format("STDERR_TURNOVER_FAIL: could not set {} aside: {}\n",
                                      log.path, set_aside.error()));
    }
  }
  const auto fresh = os::open_file(log.path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fresh) {
    log.given_up = true;
    return say_directly(
        fmt::format("STDERR_TURNOVER_FAIL: could not open {}: {}\n", log.path, fresh.error()));
  }
  std::ignore = os::write_all(*fresh, header(log.role, log.generation));
  ::dup2(fresh->get(), STDERR_FILENO);
}

void turn_over_if_full() {
  if (installed == nullptr || installed->given_up) return;
  const auto own = os::file_info(os::FdRef(STDERR_FILENO));
  if (own && own->size >= roll_size) turn_over(*installed);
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
  std::ignore = os::write_all(*log, header(role, generation));
  ::dup2(log->get(), STDERR_FILENO);
  installed = new Installed{path, std::string(role), generation};
  os::watch_error_writes(turn_over_if_full);
  return path;
}

}  // namespace kiv::home
