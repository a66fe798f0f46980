// A harness reports what its user typed. If that quotes file paths and the user sits at another
// node, the files are there too, and the controller is asked to serve them.

#include <tuple>

#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/home/info.h"
#include "core/trust/gate.h"
#include "service/broker/broker.h"
#include "service/broker/own_kinds.h"

namespace kiv::broker {
namespace {

// Whether the report is the hosted session's own, and of something that its user typed.
Result<> authenticate(const HostedSession& session, const ipc::UserInputReport& report,
                      const os::Clock& clock) {
  const auto info = session.perch ? home::read_info(*session.perch) : std::nullopt;
  if (!info) return fail("report endpoint has no authenticated session");
  if (report.session.empty() || report.session != info->session_id) {
    return fail("report session authentication failed");
  }
  if (report.expires_at_ms <= clock.now_ms()) {
    return fail("input report expired before broker receipt");
  }
  const DeliveryBytes& evidence = session.input->delivery();
  if (const auto reason = evidence.unavailable_reason()) return fail("{}", *reason);
  if (evidence.matches(report.payload)) {
    return fail("payload matches core-written PTY delivery bytes");
  }
  return {};
}

void watch_reply_deadline(const HostedSession& session, const std::string& receipt_id) {
  const auto close_window = [receipts = session.receipts, endpoint = session.endpoint, receipt_id] {
    if (!receipts->close_window(receipt_id)) return;
    os::report(
        "HELPER_SERVE_FOR: target={} receipt={} outcome=unanswered reason=controller reply "
        "deadline",
        endpoint, receipt_id);
  };
  const Result<> watched = os::start_detached("receipt-watch", [close_window] {
    os::sleep_for(ReceiptBook::reply_bound);
    close_window();
  });
  if (!watched) close_window();
}

// A failure is the reason for which the report is declined.
Result<> relay_report(Broker& broker, const ipc::UserInputReport& report) {
  const SessionRef session = broker.sessions().session_for_endpoint(report.endpoint);
  if (!session) return {};
  session->seats->turn().drop_dead_controller();
  const std::optional<Seat> controller = session->log->controller();
  if (!controller || !controller->by) return {};
  const std::optional<NodeId> local_node = trust::local_node_hex(broker.home());
  if (!local_node) return fail("local node identity unavailable");
  if (*local_node == *controller->by) return {};

  KIV_TRY(authenticate(*session, report, broker.clock()));
  const auto question =
      KIV_TRY(session->receipts->begin(report.session, report.payload, controller->conn->id()));
  if (!question) return {};
  const ipc::Frame frame(ipc::input_paths_kind, *question);
  if (controller->outbox->offer({frame}) != os::Sent::accepted) {
    session->receipts->cancel_unsent(question->receipt_id);
    return fail("receipt-bound controller queue unavailable");
  }
  watch_reply_deadline(*session, question->receipt_id);
  return {};
}

// A session gets a receipt only when it has a perch.
void record(const HostedSession& session, const Completion& completion) {
  for (const mail::HelperLine& line : completion.lines) {
    if (const auto kept = mail::helperline::append_at(session.perch.value(), line); !kept) {
      os::report("HELPER_SERVE_FOR: target={} outcome=failed reason=helper record: {}",
                 session.endpoint, kept.error());
    }
  }
  for (const std::string& note : completion.notes) {
    os::report("HELPER_SERVE_FOR: target={} outcome=declined {}", session.endpoint, note);
  }
}

Result<> accept_reply(const Client& client, const peer::InputPathReply& reply) {
  for (const SessionRef& session : client.broker().sessions().all()) {
    const Result<Completion> completion = session->receipts->complete(reply, client.conn()->id());
    if (!completion && completion.error().kind == ErrorKind::not_found) continue;
    record(*session, KIV_TRY(completion));
    return {};
  }
  return fail("reply has no live broker-session receipt");
}

}  // namespace

Result<> dispatch_user_input_report(Client& client, const ipc::UserInputReport& report) {
  const Result<> relayed = relay_report(client.broker(), report);
  client.reply(relayed ? ipc::UserInputReported{} : ipc::UserInputReported{relayed.error().text});
  return {};
}

Result<> dispatch_input_paths_reply(Client& client, const peer::InputPathReply& reply) {
  if (const Result<> accepted = accept_reply(client, reply); !accepted) {
    os::report("HELPER_SERVE_FOR: outcome=declined reason={}", accepted.error());
  }
  return {};
}

}  // namespace kiv::broker
