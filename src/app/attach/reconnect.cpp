#include "app/attach/reconnect.h"

#include <algorithm>
#include <tuple>

#include "base/os/poll.h"
#include "base/text/utf8.h"
#include "core/home/breadcrumb.h"
#include "link/ipc/daemon_control.h"

namespace kiv::attach {
namespace {

using namespace std::chrono_literals;

std::string waiting_screen(terminal::Size size, std::string_view node, os::Duration left) {
  const std::string message =
      fmt::format("Reconnecting to {}… {}s", node, (os::to_ms(left) + 999) / 1000);
  const int margin = size.cols - static_cast<int>(text::count_scalars(message));
  return fmt::format("\x1b[2J\x1b[H\x1b[{};{}H{}", std::max(size.rows / 2, 1),
                     std::max(margin, 0) / 2 + 1, message);
}

// Reads the keyboard until the pause is over and nothing more is waiting.
bool user_detaches(Console& console, os::Deadline pause, os::Deadline at_most) {
  while (!at_most.passed() && os::first_readable({console.keyboard()}, std::min(pause, at_most))) {
    if (console.read().detach) return true;
  }
  return false;
}

}  // namespace

Result<Established, PumpEnd> reconnect(const Home& home, AttachRequest request,
                                       const OwnerResolver& resolver, Console& console,
                                       const Outage& outage) {
  request.code.reset();
  const std::string node = outage.remote.value_or("local daemon");
  const os::Instant began = os::now();
  const os::Deadline deadline = outage.bound;  // However long that is.
  for (int attempt = 1; !deadline.passed(); ++attempt) {
    home::breadcrumb(home, "rc-reconnect.log",
                     fmt::format("RC_RECONNECT_ATTEMPT endpoint={} target={} attempt={} "
                                 "elapsed_ms={}",
                                 request.target, node, attempt, os::to_ms(os::now() - began)));
    std::ignore =
        console.write(waiting_screen(console.size_or_usual(), node, deadline.remaining()));
    if (user_detaches(console, 0s, deadline)) return fail(PumpEnd{PumpEnd::Kind::detached});
    if (auto established = establish_attach(home, request, resolver)) {
      return *std::move(established);
    }
    if (user_detaches(console, 1s, deadline)) return fail(PumpEnd{PumpEnd::Kind::detached});
  }
  const bool is_down = !outage.remote && !ipc::is_running(home);
  return fail(is_down ? PumpEnd{PumpEnd::Kind::daemon_down} : outage.cause);
}

}  // namespace kiv::attach
