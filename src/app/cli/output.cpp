#include "app/cli/output.h"

#include <unistd.h>

#include "base/cmdline/markup.h"
#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/output.h"

namespace kiv::cli {
namespace {

bool verdicts_in_color() {
  if (os::env("FORCE_COLOR").value_or("0") != "0") return true;
  return !os::env("NO_COLOR") && os::is_terminal(STDERR_FILENO);
}

}  // namespace

void ok_line(std::string_view line) {
  if (verdicts_in_color()) {
    os::eprintln("\x1b[94m{}\x1b[0m", line);
  } else {
    os::eprintln("{}", line);
  }
}

void guidance_line(std::string_view text) {
  os::eprintln("{}", cmdline::render(text, cmdline::stderr_color()));
}

}  // namespace kiv::cli
