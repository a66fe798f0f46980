#include "service/remote/attachment.h"

#include <tuple>
#include <utility>

#include "base/os/output.h"
#include "base/text/encoding.h"
#include "base/text/quote.h"
#include "core/protocol/ids.h"
#include "core/trust/gate.h"
#include "core/trust/surface.h"
#include "link/ipc/refusal.h"
#include "service/live/rest.h"

namespace kiv::remote {
namespace {

using namespace std::chrono_literals;
using peer::AttachIntent;
using Outcome = ipc::SubscribeOutcome;

constexpr os::Duration reattach_interval = 200ms;
// Longer than the broker waits for the last output of a program that has ended.
constexpr os::Duration ending_grace = 7s;
// In place of the output that a controller lost and cannot have again.
constexpr std::string_view truncated_notice =
    "\r\n[kiv: output truncated -- controller fell behind the live ring, frames lost]\r\n";

}  // namespace

ControlHooks rest_hooks(const Home& home) {
  const auto feeding = [&](live::RestEvent event) {
    return [home, event](const PerchName& endpoint) {
      std::ignore = live::daemon_rest_event(home, endpoint, event);
    };
  };
  return {.taken = feeding(live::RestEvent::wake), .left = feeding(live::RestEvent::rest)};
}

bool admits(const Home& home, const PerchName& endpoint, std::string_view by, AttachIntent intent) {
  const bool to_view = intent == AttachIntent::viewer;
  const auto surface = to_view ? trust::surface::rc_view : trust::surface::rc_attach;
  return trust::access_check(home, endpoint, by, surface) != trust::GateVerdict::refused;
}

SessionSide::SessionSide(const Home& home, const ControlHooks& hooks, ipc::BrokerClient& broker,
                         PerchName endpoint, std::uint64_t session_id, std::string by,
                         ClientSide client)
    : home_(home),
      hooks_(hooks),
      broker_(broker),
      endpoint_(std::move(endpoint)),
      session_id_(session_id),
      by_(std::move(by)),
      client_(std::move(client)) {}

Result<> SessionSide::from_client(const Record& record) {
  if (outcome_) return {};
  return std::visit([&](const auto& kind) { return handle(kind); },
                    static_cast<const Record::Variant&>(record));
}

Result<> SessionSide::on(const ipc::BrokerEvent& event) {
  return std::visit([&](const auto& kind) { return on_event(kind); }, event);
}

void SessionSide::refused(std::string message) {
  if (failure_) return;
  failure_ = Error{.text = std::move(message)};
  give_up_ = ending_grace;
}

Result<> SessionSide::check_refusal() const {
  if (failure_ && give_up_.passed()) return fail(*failure_);
  return {};
}

// The way to the client.

// For what means nothing before a request has been admitted.
Result<> SessionSide::pass_on(Record record) {
  if (request_) queue(std::move(record));
  return {};
}

Result<> SessionSide::end(std::string outcome) {
  outcome_ = std::move(outcome);
  return {};
}

void SessionSide::note_control_left() {
  if (std::exchange(role_, Role::pending) == Role::controller && hooks_.left)
    hooks_.left(endpoint_);
}

// The broker's events.

// Passed on as the broker encoded it.
Result<> SessionSide::on_event(const ipc::CodedOutputEvent& output) {
  resumed_from_.reset();
  return pass_on(Record::Output{output.seq, output.data_b64});
}

Result<> SessionSide::on_event(const ipc::OutputEvent& output) {
  resumed_from_.reset();
  if (!client_.output) return fail("output in a raw frame, which this side cannot pass on");
  if (request_) client_.output({output.seq, output.data});
  return {};
}

Result<> SessionSide::on_event(const ipc::SizeEvent& size) {
  return pass_on(Record::Size{size.rows, size.cols});
}

Result<> SessionSide::on_event(const ipc::SealCeremonyOpenEvent& open) {
  return pass_on(Record::SealCeremony{open.ceremony_id, open.content_b64, open.subnet,
                                      open.destination, open.payload_to_sign_b64, open.fido2_node,
                                      open.offer_enroll});
}

Result<> SessionSide::on_event(const ipc::SealCeremonyResultEvent& result) {
  return pass_on(Record::SealCeremonyResult{result.ceremony_id, result.outcome, result.detail});
}

Result<> SessionSide::on_event(const ipc::Envelope& other) {
  if (other.kind != ipc::input_paths_kind || role_ != Role::controller) return {};
  return pass_on(
      Record::InputPaths{KIV_TRY(json::from_value<peer::InputPathRequest>(other.payload))});
}

Result<> SessionSide::on_event(const ipc::ExitEvent& exit) {
  if (!request_) return {};
  queue(Record::Exit{exit.code});
  note_control_left();
  return end(fmt::format("Exited({})", text::quote(exit.code)));
}

Result<> SessionSide::on_event(const ipc::DisplacedEvent& displaced) {
  if (!request_) return {};
  queue(Record::Displaced{displaced.by});
  role_ = Role::pending;
  return end("Displaced");
}

// From 0, for a repaint: what the viewer missed may be the last that the program ever prints.
Result<> SessionSide::on_event(const ipc::ViewerEvictedEvent& evicted) {
  if (!request_ || evicted.session_id != session_id_) return {};
  KIV_TRY(client_.flush());
  os::sleep_for(next_reattach_.remaining());
  next_reattach_ = reattach_interval;
  return broker_.attach_as_viewer(session_id_, 0, by_);
}

// A key that is typed as the program ends, or as another takes over, is refused before that news
// comes. Failing then would have the client reconnect: to nothing, or over its successor.
Result<> SessionSide::on_event(const ipc::ErrorEvent& error) {
  using enum ipc::Refusal;
  const ipc::Refusal refusal = error.refusal();
  if (refusal == resize_failed || refusal == resize_in_flight) return {};
  const bool seat_is_gone = refusal == no_such_session || refusal == controller_exclusive;
  if (!seat_is_gone || role_ != Role::controller) return fail(error.error());
  refused(error.message);
  return {};
}

Result<> SessionSide::on_event(const ipc::SubscribedReply& reply) {
  if (!request_) return {};
  const auto* busy = std::get_if<Outcome::BusyControlled>(&reply.outcome);
  if (resuming_) {
    if (busy) refused("control was lost while resuming: " + busy->by);
    resuming_ = busy != nullptr;
    return {};
  }
  if (busy) {
    // The engine room's gate says why, and the person who typed the code should hear it. Anyone
    // else who asked for control hears who holds it, and may watch or take over instead.
    if (endpoint_ == protocol::engine_room_id) {
      if (!busy->by.empty()) queue(Record::Notice{busy->by});
    } else if (wants_control()) {
      queue(Record::Controlled{busy->by});
    }
    return end("Refused");
  }

  if (std::holds_alternative<Outcome::Viewer>(reply.outcome)) {
    role_ = Role::viewer;
  } else {
    KIV_TRY(take_control(reply.note));
  }
  held_input_.clear();
  if (const auto& client = request_->client) {
    queue(Record::ClientPolicy{peer::policies_affecting(*client, request_->intent)});
  }
  return client_has_left_ ? detach() : Result<>();
}

Result<> SessionSide::take_control(const std::optional<std::string>& note) {
  role_ = Role::controller;
  if (note) queue(Record::Notice{*note});
  if (hooks_.taken) hooks_.taken(endpoint_);
  if (const auto size = std::exchange(held_size_, std::nullopt)) KIV_TRY(handle(*size));
  for (const HeldInput& input : held_input_) {
    KIV_TRY(broker_.send_input({input.op_id, ipc::Minter::rc}, input.bytes, /*ack=*/true));
  }
  return {};
}

void SessionSide::passed_by(std::uint64_t next_seq) {
  resumed_from_.reset();
  broker_.pass_output(session_id_, next_seq);
}

// Until the broker answers, what it had queued before still comes, and is all beyond the gap.
Result<> SessionSide::resume_after_gap() {
  if (resuming_ || !request_) return {};
  const std::uint64_t wanted = broker_.output_cursor();
  if (resumed_from_ == wanted) return truncate(wanted);
  if (hooks_.report) {
    hooks_.report(
        fmt::format("ATTACH_INTENT_CHOSEN: site=gap_resume session={} intent={} from_seq={} gen={}",
                    session_id_, peer::intent_name(AttachIntent::control), wanted, gen_));
  }
  resumed_from_ = wanted;
  resuming_ = true;
  return broker_.attach_with({session_id_, wanted, AttachIntent::control, by_, gen_, std::nullopt,
                              request_->seal_ceremony, client_.held_by_client});
}

// The client is told, as the output that it expects next, that what it lacks is lost, and the
// attachment ends with the seat given up: a client that comes again is repainted.
Result<> SessionSide::truncate(std::uint64_t next_seq) {
  if (hooks_.report) {
    hooks_.report(fmt::format(
        "ATTACH_TRUNCATED: session={} seq={}: the controller fell irrecoverably behind the live "
        "ring (dropped frames rolled out of the ring)",
        session_id_, next_seq));
  }
  if (client_.output) {
    client_.output({next_seq, std::string(truncated_notice)});
  } else {
    queue(Record::Output{next_seq, text::base64_encode(truncated_notice)});
  }
  note_control_left();
  std::ignore = broker_.detach_session(session_id_, gen_);
  return end("Truncated");
}

Result<> SessionSide::client_left() {
  client_has_left_ = true;
  return held_input_.empty() ? detach() : Result<>();
}

// The client's side ends behind the unsubscribe, on the same connection, so a client that has
// seen its end finds the seat free.
Result<> SessionSide::detach() {
  note_control_left();
  if (request_) std::ignore = broker_.detach_session(session_id_, gen_);
  return end("Detached");
}

// The client's records.

bool SessionSide::wants_control() const {
  return request_ && request_->intent != AttachIntent::viewer;
}

// Whichever session it names, it gets the one whose endpoint the gate is asked about.
Result<> SessionSide::handle(const Record::Request& request) {
  if (!admits(home_, endpoint_, by_, request.intent)) return end("Refused");
  return open(request);
}

Result<> SessionSide::open(const Record::Request& request) {
  if (outcome_) return {};
  const bool to_view = request.intent == AttachIntent::viewer;
  request_ = request;
  if (hooks_.report) {
    hooks_.report(fmt::format(
        "ATTACH_INTENT_CHOSEN: site=serve_dispatch session={} intent={} from_seq={} gen={} "
        "coded={}",
        session_id_, peer::intent_name(request.intent), request.from_seq, request.gen,
        request.code.has_value()));
  }
  if (to_view) return broker_.attach_as_viewer(session_id_, request.from_seq, by_);
  gen_ = request.gen;
  return broker_.attach_with({session_id_, request.from_seq, request.intent, by_, request.gen,
                              request.code, request.seal_ceremony, client_.held_by_client});
}

Result<> SessionSide::handle(const Record::Input& input) {
  if (!wants_control()) return {};
  return type(input.op_id, KIV_TRY(text::base64_decode(input.data_b64)));
}

Result<> SessionSide::type(std::uint64_t op_id, std::string bytes) {
  if (outcome_ || !wants_control()) return {};
  if (role_ == Role::controller) {
    return broker_.send_input({op_id, ipc::Minter::rc}, bytes, /*ack=*/false);
  }
  if (role_ == Role::pending) held_input_.push_back({op_id, std::move(bytes)});
  return {};
}

// A stream that is served again brings every size that its window ever had. The last will do.
Result<> SessionSide::handle(const Record::Resize& size) {
  if (!wants_control()) return {};
  if (role_ == Role::pending) {
    held_size_ = size;
  } else {
    std::ignore = broker_.resize(size.rows, size.cols);
  }
  return {};
}

Result<> SessionSide::handle(const Record::InputPathsReply& answer) {
  return role_ == Role::controller ? broker_.complete_input_paths(answer.reply) : Result<>();
}

// Only the seat that hosts the overlay may answer it; the broker would fail anyone else.
Result<> SessionSide::handle(const Record::SealCeremonyCode& answer) {
  if (role_ != Role::controller) return {};
  return broker_.seal_ceremony_code({answer.ceremony_id, answer.code, answer.signature_hex,
                                     answer.enroll_pubkey_hex, answer.enroll_backend_kind});
}

}  // namespace kiv::remote
