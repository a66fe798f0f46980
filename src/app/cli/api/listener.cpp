#include "app/cli/api/listener.h"

#include <memory>
#include <utility>

#include "app/cli/api/call.h"
#include "app/cli/message_io.h"
#include "base/os/process_identity.h"
#include "base/os/thread.h"

namespace kiv::cli::api {
namespace {

constexpr int orphaned_status = 3;
constexpr std::chrono::seconds watch_period{2};
constexpr std::chrono::seconds stop_grace{1};

// Lets the relay end between two messages, unless it is stuck on an output that nobody reads.
[[noreturn]] void watch_parent(const EndpointId& id, os::Pid anchor, os::StopFlag& stop) {
  do os::sleep_for(watch_period);
  while (os::is_process_alive(anchor));
  os::report(
      "LISTEN_ORPHAN_EXIT:{}: parent pid {} is gone — exiting the orphaned listener so the perch "
      "flips OFFLINE (its recorded pid dies) and dead-owner rebind unblocks",
      id, anchor);
  stop.stop();
  os::sleep_for(stop_grace);
  os::exit_process(orphaned_status);
}

// Drops the relay first, which saves the messages that it has taken and not shown.
int finish(mail::Relay relay, const Result<>& relayed, int status) {
  {
    const mail::Relay dropped = std::move(relay);
  }
  if (!relayed) os::exit_after_failed_print(os::Stream::out, relayed.error());
  return status;
}

}  // namespace

int relay_once(const Home& home, const EndpointId& id, mail::Relay relay) {
  const Result<> relayed = relay.run_once(listener_step(home, id));
  return finish(std::move(relay), relayed, 0);
}

int relay_until_orphaned(const Home& home, const EndpointId& id, mail::Relay relay,
                         os::Pid anchor) {
  const auto stop = std::make_shared<os::StopFlag>();
  const auto watched = os::start_detached("watchdog", [=] { watch_parent(id, anchor, *stop); });
  if (!watched) return refused("LISTEN_FAIL:{}: {}", id, watched.error());
  const Result<> relayed = relay.run(*stop, listener_step(home, id));
  return finish(std::move(relay), relayed, orphaned_status);
}

}  // namespace kiv::cli::api
