#include "service/shell/stdin_delivery.h"

#include <variant>

#include "base/os/output.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/shell/frames.h"

namespace kiv::shell {
namespace {

std::string session_endpoint(const ShellRef& shell) {
  return fmt::format("{}/shells/{}", shell.owner.str(), shell.shell.str());
}

Result<std::uint64_t> find_session(ipc::BrokerClient& broker, const ShellRef& shell) {
  auto listed = broker.sessions();
  if (!listed) return fail(with_context("sessions", std::move(listed).error()));
  const std::string endpoint = session_endpoint(shell);
  for (const ipc::SessionInfo& each : listed->sessions) {
    if (each.endpoint == endpoint) return each.session_id;
  }
  return fail(ErrorKind::not_found, "no broker session for {} (shell offline?)", endpoint);
}

// Until the broker has applied this row's write.
Result<> await_applied(ipc::BrokerClient& broker, std::uint64_t session, std::uint64_t op_id) {
  const os::Deadline deadline = broker.call_deadline();
  while (true) {
    auto event = broker.read_event_until(deadline);
    if (!event) return fail(with_context("read", std::move(event).error()));
    if (const auto* applied = std::get_if<ipc::AppliedEvent>(&*event)) {
      if (applied->op_id == op_id) return {};
    } else if (const auto* exited = std::get_if<ipc::ExitEvent>(&*event)) {
      if (exited->session_id == session) {
        return fail(ErrorKind::other, "shell binary exited mid-delivery");
      }
    } else if (const auto* error = std::get_if<ipc::ErrorEvent>(&*event)) {
      return fail(ErrorKind::other, "broker error: {}", error->message);
    }
  }
}

}  // namespace

Result<std::size_t> deliver_stdin_pending(const Home& home, const ShellRef& shell) {
  if (auto running = ipc::ensure_running(home); !running) {
    return fail(with_context("daemon start", std::move(running).error()));
  }
  return deliver_stdin_pending_in(ipc::broker_socket_name(home), home, shell);
}

Result<std::size_t> deliver_stdin_pending_in(std::string_view broker_socket, const Home& home,
                                             const ShellRef& shell) {
  const home::Perch perch = shell.perch(home);
  auto rows = home::peek_all(perch);
  if (!rows) return fail(with_context("peek spool", std::move(rows).error()));
  if (rows->empty()) return 0;

  auto connected = ipc::BrokerClient::connect(broker_socket);
  if (!connected) return fail(with_context("broker connect", std::move(connected).error()));
  ipc::BrokerClient& broker = *connected;
  const std::uint64_t session = KIV_TRY(find_session(broker, shell));
  os::report(
      "ATTACH_INTENT_CHOSEN: site=shell_channel session={} intent=control from_seq=0 cold=true "
      "gen=0",
      session);
  if (auto attached = broker.attach(session, 0); !attached) {
    return fail(with_context("attach", std::move(attached).error()));
  }

  const auto token = read_link_token(perch);
  std::size_t delivered = 0;
  for (const home::SpooledMsg& row : *rows) {
    const std::string body =
        token ? restamp_for_drain(perch, link_key(*token), row.body) : row.body;
    const ipc::Operation operation{static_cast<std::uint64_t>(row.id), ipc::Minter::shell};
    if (auto sent = broker.send_input(operation, body + "\n", true); !sent) {
      return fail(ErrorKind::other, "send row {}: {}", row.id, sent.error());
    }
    KIV_TRY(await_applied(broker, session, operation.op_id));
    const home::SpoolId ids[] = {row.id};
    if (auto marked = home::mark_delivered(perch, ids); !marked) {
      return fail(with_context("mark delivered", std::move(marked).error()));
    }
    ++delivered;
  }
  return delivered;
}

}  // namespace kiv::shell
