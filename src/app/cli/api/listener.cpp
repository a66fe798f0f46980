#include "app/cli/api/listener.h"

#include <memory>
#include <utility>

#include "app/cli/api/call.h"
#include "app/cli/message_io.h"
#include "base/os/process_identity.h"
#include "base/os/thread.h"
#include "core/mail/history.h"
#include "core/mail/io_bus.h"
#include "core/mail/render.h"

namespace kiv::cli::api {
namespace {

constexpr int orphaned_status = 3;
constexpr std::chrono::seconds watch_period{2};
constexpr std::chrono::seconds stop_grace{1};

mail::Deliver print_step(const Home& home, const EndpointId& id) {
  return [&](const mail::Message& message) -> Result<> {
    KIV_TRY(emit(home, id, message));
    mail::history::record_context_injection(
        home.resolve_perch_path(id), "fen_message",
        mail::render_event_whole_for(home, id, message.from, message.body));
    mail::publish_msg_io(home, id, "MSG_IN", message.from, message.body);
    return {};
  };
}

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
  const Result<> relayed = relay.run_once(print_step(home, id));
  return finish(std::move(relay), relayed, 0);
}

int relay_until_orphaned(const Home& home, const EndpointId& id, mail::Relay relay,
                         os::Pid anchor) {
  const auto stop = std::make_shared<os::StopFlag>();
  const auto watched = os::start_detached("watchdog", [=] { watch_parent(id, anchor, *stop); });
  if (!watched) return refused("LISTEN_FAIL:{}: {}", id, watched.error());
  const Result<> relayed = relay.run(*stop, print_step(home, id));
  return finish(std::move(relay), relayed, orphaned_status);
}

}  // namespace kiv::cli::api
