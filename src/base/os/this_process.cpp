#include "base/os/this_process.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>

#include "base/os/file.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::os {
namespace {

// Else the next file opened would take the stream's number and receive what is printed.
void fill_closed_standard_streams() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
  }
}

}  // namespace

void init_process() {
  ignore_sigpipe();
  fill_closed_standard_streams();
  // An inherited SIG_IGN would make the kernel discard the exit statuses of our children.
  std::signal(SIGCHLD, SIG_DFL);
  executable_path();
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void exit_process(int status) { ::_exit(status); }

const Result<Path>& executable_path() {
  static const Result<Path> path = read_link("/proc/self/exe");
  return path;
}

Pid own_pid() { return ::getpid(); }

Pid parent_pid() { return ::getppid(); }

bool is_root() { return ::geteuid() == 0; }

std::optional<std::string> host_name() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  const std::string_view name = text::trim(names.nodename);
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace kiv::os
