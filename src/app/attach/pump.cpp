#include "app/attach/pump.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include "app/attach/ceremony_overlay.h"
#include "app/attach/holder.h"
#include "app/attach/input_paths.h"
#include "base/os/poll.h"
#include "base/text/encoding.h"
#include "core/peer/attach.h"
#include "core/peer/ndjson.h"
#include "link/terminal/own_terminal.h"
#include "service/remote/attachment.h"

namespace kiv::attach {
namespace {

using namespace std::chrono_literals;
using enum PumpEnd::Kind;
using Record = peer::AttachRecord;
using remote::RawOutput;
using SeatItem = std::variant<Record, RawOutput>;

constexpr os::Duration first_event_bound = 30s;
// Of BrokerClient::readable_others, for the descriptors that a turn waits on: the keyboard, the
// resizes and the replies about paths, in that order.
constexpr std::uint32_t resized = 1U << 1;
constexpr std::uint32_t replied = 1U << 2;
constexpr os::Duration farewell_bound = 500ms;

bool is_connection_lost(const Error& error) {
  using enum ErrorKind;
  return error.kind == connection_reset || error.kind == connection_aborted ||
         error.kind == broken_pipe || error.kind == unexpected_eof;
}

constexpr os::Duration input_path_bound = 5s;

class Pump {
 public:
  Pump(const Home& home, Established& link, AttachIntent intent, Console& console,
       ClientAdvisory& advisory, terminal::ResizeWatch resizes)
      : home_(home),
        link_(link),
        controller_(intent != AttachIntent::viewer),
        console_(console),
        advisory_(advisory),
        resizes_(resizes) {}

  Result<PumpEnd> run() {
    if (link_.local) KIV_TRY(take_seat(*link_.local));
    send_size();
    while (!end_) {
      const Result<> turned = turn();
      if (turned) continue;
      if (is_connection_lost(turned.error())) return PumpEnd{daemon_dropped};
      return fail(turned.error());
    }
    return *end_;
  }

 private:
  Result<> turn() {
    KIV_TRY(advise());
    os::Deadline wake = overlay_ ? give_up_ : std::min(give_up_, advisory_.next_poll());
    if (seat_) wake = std::min(wake, seat_->give_up());
    const auto event = replies_
                           ? link_.broker.read_event_or(
                                 {console_.keyboard(), resizes_.fd(), replies_->wake.reader}, wake)
                           : link_.broker.read_event_or({console_.keyboard(), resizes_.fd()}, wake);
    if (!event) return on_failed_read(event.error());
    if (!*event) return attend_to(link_.broker.readable_others());
    give_up_ = os::Deadline::never();
    return on_event(**event);
  }

  Result<> on_failed_read(const Error& error) {
    if (error.kind == ErrorKind::timed_out) {
      if (seat_) KIV_TRY(seat_->check_refusal());
      if (give_up_.passed()) end_ = {no_output};
      return {};
    }
    if (seat_ && error.kind == ErrorKind::output_gap) {
      return seat_changed(seat_->resume_after_gap());
    }
    // The terminal was too slow, and the daemon has dropped output. A new stream starts with a
    // repaint.
    if (error.kind == ErrorKind::output_gap || error.kind == ErrorKind::out_of_sequence) {
      end_ = {severed};
      return {};
    }
    return fail(with_context("read event", error));
  }

  Result<> send(std::string_view label, const Record& record) {
    if (seat_) return seat_changed(with_context(label, seat_->from_client(record)));
    KIV_TRY(
        with_context(label, link_.broker.net_stream_send(link_.stream, peer::encode_line(record))));
    return {};
  }

  // The error has no kind, so that a closed screen is not taken for a closed connection.
  Result<> write(std::string_view label, std::string_view bytes) const {
    const Result<> written = console_.write(bytes);
    return written ? written : fail("{}: {}", label, written.error());
  }

  Result<> advise() {
    const auto notice = overlay_ ? std::nullopt : advisory_.poll();
    return notice ? write("client advisory", bracketed(*notice)) : Result<>();
  }

  // The user's side.

  // What the turn found readable; asked again, the system would only tell the same.
  Result<> attend_to(std::uint32_t readable) {
    if ((readable & replied) != 0) return send_input_path_replies();
    if ((readable & resized) != 0) {
      send_size();
      return {};
    }
    const Typed typed = console_.read();
    if (controller_ && !typed.bytes.empty()) KIV_TRY(forward(typed.bytes));
    if (typed.detach) detach();
    return {};
  }

  void send_size() {
    resizes_.clear();
    const auto size = console_.size();
    if (!controller_ || !size || size == std::exchange(sent_size_, size)) return;
    std::ignore = send("send size", Record::Resize{size->rows, size->cols});
  }

  // What was typed is looked at only when the session asks about paths, so the keys go first.
  Result<> forward(std::string_view keys) {
    if (overlay_) return answer_ceremony(keys);
    const Result<> sent =
        seat_ ? seat_changed(seat_->type(link_.next_op_id++, std::string(keys)))
              : send("send input", Record::Input{text::base64_encode(keys), link_.next_op_id++});
    typed_.forwarded(keys);
    return sent;
  }

  // The server ends its side once the seat is free, and the user may attach again at once.
  void detach() {
    end_ = {detached};
    if (seat_) return leave_seat();
    std::ignore = link_.broker.net_stream_send(link_.stream, {}, std::nullopt, /*finish=*/true);
    for (const os::Deadline deadline = farewell_bound; !deadline.passed();) {
      const auto event = link_.broker.read_event_until(deadline);
      if (!event || std::holds_alternative<ipc::NetStreamEof>(*event)) return;
    }
  }

  // A seat on this node's broker, which the pump keeps itself.

  Result<> take_seat(const LocalSeat& local) {
    link_.broker.ask_for_raw_frames();
    seat_.emplace(
        home_, seat_hooks_, link_.broker, local.endpoint, local.session_id, local.by,
        remote::ClientSide{
            .queue = [this](Record record) { from_seat_.emplace_back(std::move(record)); },
            .output = [this](RawOutput output) { from_seat_.emplace_back(std::move(output)); },
            .flush = [] { return Result<>(); },
            .held_by_client = true});
    if (!local.admitted) {
      end_ = stream_ended();
      return {};
    }
    return seat_changed(seat_->open(local.request));
  }

  // What the seat has for the client is read as a stream's records would be.
  Result<> seat_changed(Result<> changed) {
    KIV_TRY(std::move(changed));
    while (!from_seat_.empty()) {
      for (const SeatItem& item : std::exchange(from_seat_, {})) {
        if (end_) break;
        KIV_TRY(std::visit([&](const auto& taken) { return take(taken); }, item));
      }
      KIV_TRY(flush_output());
    }
    if (seat_->outcome() && !end_) end_ = stream_ended();
    return {};
  }

  // The broker takes a connection's requests in turn: once it has answered one after the
  // unsubscribe, the seat is free for whoever attaches next.
  void leave_seat() {
    std::ignore = seat_->client_left();
    for (const os::Deadline deadline = farewell_bound; !seat_->outcome() && !deadline.passed();) {
      const auto event = link_.broker.read_event_until(deadline);
      if (!event || !seat_->on(*event)) return;
    }
    std::ignore = link_.broker.broker_image();
  }

  // The session's side.

  Result<> on_event(const ipc::BrokerEvent& event) {
    if (seat_) return seat_changed(seat_->on(event));
    if (const auto* chunk = std::get_if<ipc::NetStreamData>(&event)) {
      if (chunk->stream_id == link_.stream) return on_data(chunk->data);
    } else if (const auto* eof = std::get_if<ipc::NetStreamEof>(&event)) {
      if (eof->stream_id == link_.stream) end_ = stream_ended();
    } else if (const auto* error = std::get_if<ipc::ErrorEvent>(&event)) {
      return fail(error->error());
    }
    return {};
  }

  // A stream that ends before the seat is granted was refused, and a notice from before then says
  // why.
  PumpEnd stream_ended() const {
    if (output_seen_) return {severed};
    if (unseated_notice_) return {.kind = refused, .by = *unseated_notice_};
    return {no_live_session};
  }

  // Output that came together is written together.
  Result<> on_data(std::string_view data) { return take_records(decoder_.push(data)); }

  Result<> take_records(const std::vector<Record>& records) {
    for (const Record& record : records) {
      if (end_) break;
      KIV_TRY(take(record));
    }
    return flush_output();
  }

  Result<> take(const Record& record) {
    if (!std::holds_alternative<Record::Output>(record)) KIV_TRY(flush_output());
    return std::visit([&](const auto& kind) { return handle(kind); },
                      static_cast<const Record::Variant&>(record));
  }

  Result<> take(const RawOutput& output) { return take_output(output.seq, output.bytes); }

  Result<> flush_output() {
    if (output_.empty()) return {};
    KIV_TRY(write("write", output_));
    output_.clear();
    return repaint_overlay();
  }

  Result<> handle(const auto&) { return {}; }

  Result<> handle(const Record::Output& output) {
    const std::string bytes =
        KIV_TRY(with_context("decode output", text::base64_decode(output.data_b64)));
    return take_output(output.seq, bytes);
  }

  Result<> take_output(std::uint64_t seq, std::string_view bytes) {
    seated();
    if (seq < next_seq_) return {};
    output_ += bytes;
    next_seq_ = seq + 1;
    output_seen_ = true;
    return {};
  }

  Result<> handle(const Record::Exit& exit) {
    end_ = {.kind = exited, .code = exit.code};
    return {};
  }

  Result<> handle(const Record::Displaced& record) {
    end_ = {.kind = displaced, .by = holder_named(home_, record.by)};
    return {};
  }

  Result<> handle(const Record::Controlled& record) {
    end_ = {.kind = controlled, .by = holder_named(home_, record.by)};
    return {};
  }

  // The note that comes with the seat is shown once the seat is known to be held: until then it
  // may be the reason for a refusal, which the closing line gives.
  Result<> handle(const Record::Notice& notice) {
    if (seated_) return show(notice.text);
    unseated_notice_ = notice.text;
    return {};
  }

  // The policies come as soon as the seat is held, before any output.
  void seated() {
    if (std::exchange(seated_, true)) return;
    if (const auto notice = std::exchange(unseated_notice_, std::nullopt))
      std::ignore = show(*notice);
  }

  Result<> show(std::string_view notice) {
    std::ignore = console_.write(bracketed(notice));
    return {};
  }

  Result<> handle(const Record::Size& record) {
    const terminal::Size theirs{record.rows, record.cols};
    const auto ours = console_.size();
    if (std::exchange(session_size_, theirs) == theirs || !ours || ours == theirs) return {};
    return show(fmt::format("viewing {}x{} — your terminal is {}x{}", theirs.cols, theirs.rows,
                            ours->cols, ours->rows));
  }

  Result<> handle(const Record::ClientPolicy& record) {
    seated();
    advisory_.set_policies(record.policies);
    return {};
  }

  // Only a controller of a session on another node serves what the user typed: the other node
  // may not name files of this one that the user never gave it.
  Result<> handle(const Record::InputPaths& record) {
    const peer::InputPathRequest& request = record.request;
    const char* reason = request.paths.size() > peer::max_input_paths ? "INPUT_PATH_LIMIT"
                         : !controller_                               ? "INPUT_PATH_VIEWER"
                         : !link_.remote ? "INPUT_PATH_LOCAL_CONTROLLER"
                                         : nullptr;
    if (reason) return send_input_path_reply(decline_input_paths(request, reason));
    peer::InputPathRequest typed = request;
    typed.paths.clear();
    std::vector<peer::InputPathResult> untyped;
    for (const std::string& path : request.paths) {
      if (typed_.was_typed(path)) {
        typed.paths.push_back(path);
      } else {
        untyped.push_back({path, peer::InputPathOutcome::Declined{"INPUT_PATH_NOT_TYPED"}});
      }
    }
    if (typed.paths.empty()) return send_input_path_reply({request.receipt_id, untyped});
    if (!replies_) {
      auto made = InputPathReplies::make();
      if (!made) {
        return send_input_path_reply(decline_input_paths(request, "INPUT_PATH_OWNER_UNANSWERED"));
      }
      replies_ = *std::move(made);
    }
    const Offered offered =
        offer_input_paths(home_, typed, link_.audience, replies_, input_path_bound);
    if (offered != Offered::queued) {
      peer::InputPathReply reply =
          decline_input_paths(typed, offered == Offered::busy ? "INPUT_PATH_OWNER_BUSY"
                                                              : "INPUT_PATH_OWNER_UNANSWERED");
      reply.results.insert(reply.results.end(), untyped.begin(), untyped.end());
      return send_input_path_reply(reply);
    }
    if (!untyped.empty()) untyped_[request.receipt_id] = std::move(untyped);
    return {};
  }

  Result<> send_input_path_replies() {
    std::array<char, 64> drained;
    while (os::read_some(replies_->wake.reader, drained, 0s).value_or(0) > 0) {
    }
    while (auto reply = replies_->replies.receive(0s)) {
      if (const auto untyped = untyped_.find(reply->receipt_id); untyped != untyped_.end()) {
        reply->results.insert(reply->results.end(), untyped->second.begin(), untyped->second.end());
        untyped_.erase(untyped);
      }
      KIV_TRY(send_input_path_reply(*reply));
    }
    return {};
  }

  Result<> send_input_path_reply(peer::InputPathReply reply) {
    return send("send input paths reply", Record::InputPathsReply{std::move(reply)});
  }

  // Seal ceremonies.

  Result<> handle(const Record::SealCeremony& ceremony) {
    if (!controller_) return {};
    std::string content =
        KIV_TRY(with_context("decode ceremony content", text::base64_decode(ceremony.content_b64)));
    overlay_.emplace(ceremony, std::move(content));
    std::ignore = repaint_overlay();
    if (const auto payload = fido2_offer_stands(home_, ceremony)) {
      if (const auto proof = overlay_->sign(*payload)) KIV_TRY(send("send ceremony proof", *proof));
      std::ignore = repaint_overlay();
    }
    return {};
  }

  Result<> answer_ceremony(std::string_view keys) {
    const auto answer = overlay_->take_keys(keys);
    if (answer && !answer->code) {
      close_overlay();
      return send("send ceremony cancel", *answer);
    }
    std::ignore = repaint_overlay();
    return answer ? send("send ceremony code", *answer) : Result<>();
  }

  Result<> handle(const Record::SealCeremonyResult& result) {
    if (!overlay_ || overlay_->ceremony_id() != result.ceremony_id) return {};
    if (result.outcome == peer::ceremony_outcome::refused) {
      overlay_->note_refusal(result.detail);
      std::ignore = repaint_overlay();
      return {};
    }
    close_overlay();
    if (result.outcome == peer::ceremony_outcome::admitted) return {};
    return show(fmt::format("seal ceremony {}: {}", result.outcome, result.detail));
  }

  Result<> repaint_overlay() const {
    if (!overlay_) return {};
    return write("ceremony repaint", overlay_->paint_bytes(console_.size_or_usual()));
  }

  void close_overlay() {
    std::ignore = console_.write(overlay_->clear_bytes(console_.size_or_usual()));
    overlay_.reset();
  }

  const Home& home_;
  Established& link_;
  const bool controller_;
  Console& console_;
  ClientAdvisory& advisory_;
  const terminal::ResizeWatch resizes_;

  peer::NdjsonDecoder<Record> decoder_;
  std::string output_;  // Not yet written.
  std::uint64_t next_seq_ = 0;
  bool output_seen_ = false;
  bool seated_ = false;
  std::optional<std::string> unseated_notice_;
  os::Deadline give_up_ = first_event_bound;  // Until the first event.
  std::optional<terminal::Size> sent_size_;
  std::optional<terminal::Size> session_size_;
  std::optional<CeremonyOverlay> overlay_;
  std::optional<PumpEnd> end_;
  TypedPaths typed_;
  std::shared_ptr<InputPathReplies> replies_;  // Made by the first request to register paths.
  std::map<std::string, std::vector<peer::InputPathResult>> untyped_;  // By receipt.

  const remote::ControlHooks seat_hooks_;    // The broker wakes and rests the endpoint.
  std::optional<remote::SessionSide> seat_;  // For a session of this node.
  std::vector<SeatItem> from_seat_;          // Not yet taken.
};

}  // namespace

Result<PumpEnd> pump(const Home& home, Established& link, AttachIntent intent, Console& console,
                     ClientAdvisory& advisory) {
  const auto resizes = KIV_TRY(terminal::ResizeWatch::start());
  return Pump(home, link, intent, console, advisory, resizes).run();
}

}  // namespace kiv::attach
