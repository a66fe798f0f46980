#include "service/remote/attach_server.h"

#include <tuple>
#include <utility>
#include <vector>

#include "base/os/output.h"
#include "base/text/encoding.h"
#include "base/text/quote.h"
#include "core/protocol/ids.h"
#include "core/trust/gate.h"
#include "core/trust/surface.h"
#include "link/ipc/session_refusals.h"
#include "service/live/rest.h"

namespace kiv::remote {
namespace {

using namespace std::chrono_literals;
using peer::AttachIntent;
using Record = peer::AttachRecord;
using Outcome = ipc::SubscribeOutcome;

// Records that are ready together go out in one send, of about this size at most.
constexpr std::size_t batch_bytes = 48 << 10;
constexpr os::Duration reattach_interval = 200ms;
// Longer than the broker waits for the last output of a program that has ended.
constexpr os::Duration ending_grace = 7s;

class Attachment {
 public:
  Attachment(const Home& home, const ControlHooks& hooks, dispatch::InboundStream& stream,
             PerchName endpoint, std::uint64_t session_id, ipc::BrokerClient writer)
      : home_(home),
        hooks_(hooks),
        stream_(stream),
        events_(stream.brain),
        writer_(std::move(writer)),
        endpoint_(std::move(endpoint)),
        session_id_(session_id) {}

  Result<std::string> serve(const std::optional<Record>& first_record) {
    const Result<> relayed = relay(first_record);
    if (relayed) return *outcome_;
    note_control_left();
    return fail(relayed.error());
  }

 private:
  enum class Role { pending, controller, viewer };

  struct HeldInput {
    std::uint64_t op_id;
    std::string bytes;
  };

  Result<> relay(const std::optional<Record>& first_record) {
    if (const auto* request =
            first_record ? std::get_if<Record::Request>(&*first_record) : nullptr) {
      KIV_TRY(handle(*request));
      opener_due_again_ = stream_.floor_seq == 0;
    }
    while (!outcome_) {
      if (!events_.has_pending() || batch_.size() >= batch_bytes) KIV_TRY(flush());
      KIV_TRY(step());
    }
    return {};
  }

  Result<> step() {
    if (failure_ && give_up_.passed()) return fail(*failure_);
    // A repeat is dropped inside the read, which would then sleep with the batch still unsent:
    // with a batch in hand, only what is already there is read.
    const bool holds_batch = !batch_.empty();
    auto event = events_.read_event_or({writer_.fd()}, holds_batch ? os::Deadline(0s) : give_up_);
    if (!event && holds_batch && event.error().kind == ErrorKind::timed_out) return flush();
    if (!event) {
      if (ipc::is_output_gap(event.error())) return resume_after_gap();
      return fail(failure_.value_or(event.error()));
    }
    if (!*event) return read_writer_refusal();
    return std::visit([&](const auto& kind) { return on(kind); }, **event);
  }

  // The way to the peer.

  void queue(const Record& record) { batch_ += peer::encode_line(record); }

  // For what means nothing before a request has been admitted.
  Result<> pass_on(const Record& record) {
    if (request_) queue(record);
    return {};
  }

  Result<> flush(bool finish = false) {
    if (batch_.empty() && !finish) return {};
    KIV_TRY(writer_.net_stream_send(stream_.stream_id, batch_, std::nullopt, finish));
    batch_.clear();
    return {};
  }

  Result<> end(std::string outcome) {
    outcome_ = std::move(outcome);
    return flush(/*finish=*/true);
  }

  // Most often the peer has just gone, and the end of its stream is on the way.
  Result<> read_writer_refusal() {
    do {
      const auto event = KIV_TRY(writer_.read_event_until(ending_grace));
      if (const auto* refusal = std::get_if<ipc::ErrorEvent>(&event)) {
        fail_unless_ended(refusal->message);
      }
    } while (writer_.has_pending());
    return {};
  }

  // For a refusal that can overtake the event which explains it.
  void fail_unless_ended(std::string message) {
    if (failure_) return;
    failure_ = Error{.text = std::move(message)};
    give_up_ = ending_grace;
  }

  void note_control_left() {
    if (std::exchange(role_, Role::pending) == Role::controller) hooks_.left(endpoint_);
  }

  // The broker's events.

  Result<> on(const auto&) { return {}; }

  Result<> on(const ipc::OutputEvent& output) {
    resumed_from_.reset();
    return pass_on(Record::Output{output.seq, text::base64_encode(output.data)});
  }

  Result<> on(const ipc::SizeEvent& size) { return pass_on(Record::Size{size.rows, size.cols}); }

  Result<> on(const ipc::SealCeremonyOpenEvent& open) {
    return pass_on(Record::SealCeremony{open.ceremony_id, open.content_b64, open.subnet,
                                        open.destination, open.payload_to_sign_b64, open.fido2_node,
                                        open.offer_enroll});
  }

  Result<> on(const ipc::SealCeremonyResultEvent& result) {
    return pass_on(Record::SealCeremonyResult{result.ceremony_id, result.outcome, result.detail});
  }

  Result<> on(const ipc::Envelope& other) {
    if (other.kind != ipc::input_paths_kind || role_ != Role::controller) return {};
    return pass_on(
        Record::InputPaths{KIV_TRY(json::from_value<peer::InputPathRequest>(other.payload))});
  }

  Result<> on(const ipc::ExitEvent& exit) {
    if (!request_) return {};
    queue(Record::Exit{exit.code});
    note_control_left();
    return end(fmt::format("Exited({})", text::quote(exit.code)));
  }

  Result<> on(const ipc::DisplacedEvent& displaced) {
    if (!request_) return {};
    queue(Record::Displaced{displaced.by});
    role_ = Role::pending;
    return end("Displaced");
  }

  // From 0, for a repaint: what the viewer missed may be the last that the program ever prints.
  Result<> on(const ipc::ViewerEvictedEvent& evicted) {
    if (!request_ || evicted.session_id != session_id_) return {};
    KIV_TRY(flush());
    os::sleep_for(next_reattach_.remaining());
    next_reattach_ = reattach_interval;
    return events_.attach_as_viewer(session_id_, 0, stream_.peer.str());
  }

  // A key that is typed as the program ends, or as another takes over, is refused before that news
  // comes. Failing then would have the client reconnect: to nothing, or over its successor.
  Result<> on(const ipc::ErrorEvent& error) {
    namespace phrase = ipc::phrase;
    const auto says = [&](std::string_view words) { return error.message.contains(words); };
    if (says(phrase::resize_failed) || says(phrase::resize_in_flight)) return {};
    const bool seat_is_gone = says(phrase::no_such_session) || says(phrase::controller_exclusive);
    if (!seat_is_gone || role_ != Role::controller) return fail("{}", error.message);
    fail_unless_ended(error.message);
    return {};
  }

  Result<> on(const ipc::SubscribedReply& reply) {
    if (!request_) return {};
    const auto* busy = std::get_if<Outcome::BusyControlled>(&reply.outcome);
    if (resuming_) {
      if (busy) fail_unless_ended("control was lost while resuming: " + busy->by);
      resuming_ = busy != nullptr;
      return {};
    }
    if (busy) {
      // The engine room's gate says why, and the person who typed the code should hear it.
      if (endpoint_ == protocol::engine_room_id && !busy->by.empty()) {
        queue(Record::Notice{busy->by});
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
    return peer_has_left_ ? detach() : Result<>();
  }

  Result<> take_control(const std::optional<std::string>& note) {
    role_ = Role::controller;
    if (note) queue(Record::Notice{*note});
    hooks_.taken(endpoint_);
    if (const auto size = std::exchange(held_size_, std::nullopt)) KIV_TRY(handle(*size));
    for (const HeldInput& input : held_input_) {
      KIV_TRY(events_.send_input({input.op_id, ipc::Minter::rc}, input.bytes, /*ack=*/true));
    }
    return {};
  }

  // Until the broker answers, what it had queued before still comes, and is all beyond the gap.
  Result<> resume_after_gap() {
    if (resuming_ || !request_) return {};
    const std::uint64_t wanted = events_.output_cursor();
    if (resumed_from_ == wanted) {
      return fail(
          "controller fell irrecoverably behind the live ring at seq {} (dropped frames rolled out "
          "of the ring)",
          wanted);
    }
    os::report("ATTACH_INTENT_CHOSEN: site=gap_resume session={} intent={} from_seq={} gen={}",
               session_id_, peer::intent_name(AttachIntent::control), wanted, gen_);
    resumed_from_ = wanted;
    resuming_ = true;
    return events_.attach_with({session_id_, wanted, AttachIntent::control, stream_.peer.str(),
                                gen_, std::nullopt, request_->seal_ceremony});
  }

  Result<> on(const ipc::NetStreamData& chunk) {
    if (chunk.stream_id != stream_.stream_id) return {};
    for (const Record& record : decoder_.push(chunk.data)) {
      if (outcome_) break;
      if (std::exchange(opener_due_again_, false)) continue;
      KIV_TRY(std::visit([&](const auto& kind) { return handle(kind); },
                         static_cast<const Record::Variant&>(record)));
    }
    return {};
  }

  // What was typed before leaving is still owed to the session.
  Result<> on(const ipc::NetStreamEof& eof) {
    if (eof.stream_id != stream_.stream_id) return {};
    peer_has_left_ = true;
    return held_input_.empty() ? detach() : Result<>();
  }

  // The stream ends behind the unsubscribe, on the same connection, so a client that has seen its
  // end finds the seat free.
  Result<> detach() {
    note_control_left();
    if (request_) std::ignore = events_.detach_session(session_id_, gen_);
    outcome_ = "Detached";
    return stream_.finish();
  }

  // The peer's records.

  bool wants_control() const { return request_ && request_->intent != AttachIntent::viewer; }

  Result<> handle(const auto&) { return {}; }

  // Whichever session it names, it gets the one whose endpoint the gate is asked about.
  Result<> handle(const Record::Request& request) {
    const bool to_view = request.intent == AttachIntent::viewer;
    const auto surface = to_view ? trust::surface::rc_view : trust::surface::rc_attach;
    const auto verdict = trust::access_check(home_, endpoint_, stream_.peer, surface);
    if (verdict == trust::GateVerdict::refused) return end("Refused");

    request_ = request;
    os::report(
        "ATTACH_INTENT_CHOSEN: site=serve_dispatch session={} intent={} from_seq={} gen={} "
        "coded={}",
        session_id_, peer::intent_name(request.intent), request.from_seq, request.gen,
        request.code.has_value());
    const std::string& by = stream_.peer.str();
    if (to_view) return events_.attach_as_viewer(session_id_, request.from_seq, by);
    gen_ = request.gen;
    return events_.attach_with({session_id_, request.from_seq, request.intent, by, request.gen,
                                request.code, request.seal_ceremony});
  }

  Result<> handle(const Record::Input& input) {
    if (!wants_control()) return {};
    std::string bytes = KIV_TRY(text::base64_decode(input.data_b64));
    if (role_ == Role::controller) {
      return events_.send_input({input.op_id, ipc::Minter::rc}, bytes, /*ack=*/false);
    }
    if (role_ == Role::pending) held_input_.push_back({input.op_id, std::move(bytes)});
    return {};
  }

  // A stream that is served again brings every size that its window ever had. The last will do.
  Result<> handle(const Record::Resize& size) {
    if (!wants_control()) return {};
    if (role_ == Role::pending) {
      held_size_ = size;
    } else {
      std::ignore = events_.resize(size.rows, size.cols);
    }
    return {};
  }

  Result<> handle(const Record::InputPathsReply& answer) {
    return role_ == Role::controller ? events_.complete_input_paths(answer.reply) : Result<>();
  }

  // Only the seat that hosts the overlay may answer it; the broker would fail anyone else.
  Result<> handle(const Record::SealCeremonyCode& answer) {
    if (role_ != Role::controller) return {};
    return events_.seal_ceremony_code({answer.ceremony_id, answer.code, answer.signature_hex,
                                       answer.enroll_pubkey_hex, answer.enroll_backend_kind});
  }

  const Home& home_;
  const ControlHooks& hooks_;
  dispatch::InboundStream& stream_;
  // Output has a connection of its own, so that a key never waits behind it in the broker.
  ipc::BrokerClient& events_;
  ipc::BrokerClient writer_;
  const PerchName endpoint_;
  const std::uint64_t session_id_;

  std::optional<Record::Request> request_;  // The last that was admitted.
  std::uint64_t gen_ = 0;                   // Of the last that asked for control.
  Role role_ = Role::pending;
  std::vector<HeldInput> held_input_;
  std::optional<Record::Resize> held_size_;

  peer::NdjsonDecoder<Record> decoder_;
  bool opener_due_again_ = false;  // The stream's data begins with the request already handled.
  bool peer_has_left_ = false;
  std::string batch_;

  bool resuming_ = false;
  std::optional<std::uint64_t> resumed_from_;  // Until some output comes of it.
  os::Deadline next_reattach_ = os::Instant{};

  std::optional<std::string> outcome_;
  std::optional<Error> failure_;
  os::Deadline give_up_ = os::Deadline::never();
};

}  // namespace

Result<std::string> serve_attach(const Home& home, const ControlHooks& hooks,
                                 dispatch::InboundStream& stream,
                                 const dispatch::AttachTarget& target) {
  auto endpoint = PerchName::parse(target.endpoint);
  if (!endpoint) {
    KIV_TRY(stream.finish());
    return "Refused";
  }
  KIV_TRY(stream.brain.net_stream_subscribe(stream.stream_id, stream.floor_seq));
  ipc::BrokerClient writer = KIV_TRY(ipc::BrokerClient::connect(stream.brain.socket_name()));
  return Attachment(home, hooks, stream, *std::move(endpoint), target.session_id, std::move(writer))
      .serve(target.first_record);
}

dispatch::Server attach_server(const Home& home) {
  const auto feeding = [&](live::RestEvent event) {
    return [home, event](const PerchName& endpoint) {
      std::ignore = live::daemon_rest_event(home, endpoint, event);
    };
  };
  ControlHooks hooks{.taken = feeding(live::RestEvent::wake),
                     .left = feeding(live::RestEvent::rest)};
  return dispatch::route_attach(std::bind_front(serve_attach, home, std::move(hooks)));
}

}  // namespace kiv::remote
