#include "service/remote/attach_server.h"

#include <algorithm>
#include <utility>

#include "base/os/output.h"
#include "base/text/encoding.h"
#include "base/text/quote.h"
#include "core/peer/ndjson.h"
#include "link/ipc/refusal.h"

namespace kiv::remote {
namespace {

using namespace std::chrono_literals;
using Record = peer::AttachRecord;
using remote::RawOutput;

// Records that are ready together go out in one send, of about this size at most.
constexpr std::size_t batch_bytes = 48 << 10;
// Longer than the broker waits for the last output of a program that has ended.
constexpr os::Duration ending_grace = 7s;
// How long after a grant has lapsed, or was not given, it is asked for again, and how long a flood
// must have been over: a flood goes through here, in batches, and a key's echo again by the
// stream soon after.
constexpr os::Duration regrant_quiet = 20ms;
// Output in chunks of this size or more is a flood.
constexpr std::size_t flood_chunk = 4096;

// An older broker's answer to a request of that kind.
bool refuses_kind(const ipc::ErrorEvent& error, std::string_view kind) {
  return error.refusal() == ipc::Refusal::unknown_command_kind &&
         error.message.ends_with(text::quote(kind));
}

class StreamAttachment {
 public:
  StreamAttachment(const Home& home, const ControlHooks& hooks, dispatch::InboundStream& stream,
                   PerchName endpoint, std::uint64_t session_id, ipc::BrokerClient writer)
      : stream_(stream),
        events_(stream.broker),
        session_id_(session_id),
        writer_(std::move(writer)),
        attachment_(home, hooks, events_, std::move(endpoint), session_id, stream.peer.str(),
                    {.queue = [this](const Record& record) { batch_ += peer::encode_line(record); },
                     .output = [this](const RawOutput& output) { queue_output(output); },
                     .flush = [this] { return flush(); }}) {
    events_.ask_for_raw_frames();
  }

  // The connection serves other streams next.
  ~StreamAttachment() {
    // Granted or about to be: the host must not type the stream's keys for what this connection
    // serves next.
    if (keys_ == Keys::asked || keys_ == Keys::theirs) {
      std::ignore = events_.net_stream_withdraw_keys(stream_.stream_id);
    }
    // Nor write the seat's output onto this stream.
    if (output_ == Output::asked || output_ == Output::theirs || output_ == Output::leaving) {
      std::ignore = events_.net_stream_withdraw_output(stream_.stream_id, session_id_);
    }
    events_.ask_for_raw_frames(false);
  }
  StreamAttachment(const StreamAttachment&) = delete;

  Result<std::string> serve(const std::optional<Record>& first_record) {
    const Result<> relayed = relay(first_record);
    if (relayed) return *attachment_.outcome();
    attachment_.abandon();
    return fail(relayed.error());
  }

 private:
  Result<> relay(const std::optional<Record>& first_record) {
    if (const auto* request =
            first_record ? std::get_if<Record::Request>(&*first_record) : nullptr) {
      KIV_TRY(attachment_.from_client(*request));
      opener_due_again_ = stream_.floor_seq == 0;
    }
    while (!attachment_.outcome()) {
      if (!events_.has_pending() || batch_.size() >= batch_bytes) KIV_TRY(flush());
      KIV_TRY(ask_for_output());
      KIV_TRY(step());
      KIV_TRY(ask_for_keys());
    }
    // The stream ends behind the unsubscribe, on the same connection.
    if (attachment_.outcome() == "Detached") return stream_.finish();
    return flush(/*finish=*/true);
  }

  Result<> step() {
    KIV_TRY(attachment_.check_refusal());
    // A repeat is dropped inside the read, which would then sleep with the batch still unsent:
    // with a batch in hand, only what is already there is read.
    const bool holds_batch = !batch_.empty();
    const os::Deadline wake =
        holds_batch ? os::Deadline(0s) : std::min(attachment_.give_up(), output_due());
    auto event = events_.read_event_or({writer_.fd()}, wake);
    if (!event && holds_batch && event.error().kind == ErrorKind::timed_out) return flush();
    if (!event) {
      if (event.error().kind == ErrorKind::output_gap) return attachment_.resume_after_gap();
      if (event.error().kind == ErrorKind::timed_out) return attachment_.check_refusal();
      return fail(attachment_.failure().value_or(event.error()));
    }
    if (!*event) return read_writer_refusal();
    if (const auto* chunk = std::get_if<ipc::NetStreamData>(&**event)) return on(*chunk);
    if (const auto* eof = std::get_if<ipc::NetStreamEof>(&**event)) return on(*eof);
    if (const auto* answer = std::get_if<ipc::NetStreamKeysGranted>(&**event)) return on(*answer);
    if (const auto* lapsed = std::get_if<ipc::NetStreamKeysLapsed>(&**event)) return on(*lapsed);
    if (const auto* answer = std::get_if<ipc::NetStreamOutputGranted>(&**event)) return on(*answer);
    if (const auto* lapsed = std::get_if<ipc::NetStreamOutputLapsed>(&**event)) return on(*lapsed);
    if (const auto* output = std::get_if<ipc::OutputEvent>(&**event)) note_output(*output);
    // Only the grants can be new to the broker, for this attachment or one served before.
    const auto* error = std::get_if<ipc::ErrorEvent>(&**event);
    if (error && error->refusal() == ipc::Refusal::unknown_command_kind) return on_unknown(*error);
    return attachment_.on(**event);
  }

  // The request is named in the refusal; a broker that names it otherwise refuses the only one
  // that is unanswered, since neither is asked while the other is.
  Result<> on_unknown(const ipc::ErrorEvent& error) {
    const bool keys = refuses_kind(error, ipc::NetStreamKeysReq::frame_kind);
    const bool output = refuses_kind(error, ipc::NetStreamOutputReq::frame_kind);
    if (output || (!keys && output_ == Output::asked)) {
      if (output_ == Output::asked || output_ == Output::leaving) output_ = Output::never;
      return {};
    }
    return keys_ == Keys::asked ? settle(/*granted=*/false) : Result<>();
  }

  // Once the seat is held and all that this side had for the stream is in it, the broker writes the
  // seat's live output onto the stream itself: a program's echo then wakes no thread of the
  // daemon's on its way but the one that reads it from the program. It asks from the chunk after
  // the last that came here; the broker says "not now" if more is on its way.
  Result<> ask_for_output() {
    if (output_ != Output::ours || !attachment_.holds_seat() || keys_ == Keys::asked) return {};
    if (!batch_.empty() || events_.has_pending() || !regrant_.passed()) return {};
    // The writer's answer is read as a refusal of its sends would be, while this side goes on
    // serving; one that comes after a later send says nothing of that send, and is asked again.
    if (writer_unsettled_) {
      if (written_asked_) return {};
      KIV_TRY(writer_.net_ask_streams_written());
      written_asked_ = true;
      settles_on_answer_ = true;
      return {};
    }
    KIV_TRY(events_.net_stream_grant_output(stream_.stream_id, session_id_));
    output_ = Output::asked;
    return {};
  }

  Result<> on(const ipc::NetStreamOutputGranted& answer) {
    if (answer.stream_id != stream_.stream_id) return {};
    if (output_ == Output::asked) output_ = answer.granted ? Output::theirs : Output::ours;
    if (output_ == Output::leaving && !answer.granted) output_ = Output::ours;
    if (output_ == Output::ours) regrant_ = regrant_quiet;
    return {};
  }

  // What the broker wrote onto the stream is taken as passed on here, unless a seat has been asked
  // for anew since, whose output starts where that asked.
  Result<> on(const ipc::NetStreamOutputLapsed& lapsed) {
    if (lapsed.stream_id != stream_.stream_id) return {};
    if (output_ == Output::theirs) attachment_.passed_by(lapsed.next_seq);
    if (output_ == Output::theirs || output_ == Output::leaving) {
      output_ = Output::ours;
      regrant_ = regrant_quiet;
    }
    return {};
  }

  void note_output(const ipc::OutputEvent& output) {
    if (output_ == Output::ours && output.data.size() >= flood_chunk) regrant_ = regrant_quiet;
  }

  os::Deadline output_due() const {
    return output_ == Output::ours && !regrant_.passed() ? regrant_ : os::Deadline::never();
  }

  // Once the seat is held, the network host types the keys from the next chunk on, and this side
  // passes over them: a key then wakes no thread of the daemon's but the one that reads it from the
  // network. The grant starts at a record's start, and at a chunk's, which the host can find.
  Result<> ask_for_keys() {
    if (keys_ != Keys::ours || !attachment_.holds_control() || decoder_.mid_line()) return {};
    if (output_ == Output::asked) return {};
    KIV_TRY(events_.net_stream_grant_keys(stream_.stream_id, session_id_, next_chunk_));
    keys_ = Keys::asked;
    keys_from_ = next_chunk_;
    return {};
  }

  Result<> on(const ipc::NetStreamKeysGranted& answer) {
    if (answer.stream_id != stream_.stream_id || keys_ != Keys::asked) return {};
    return settle(answer.granted);
  }

  // The keys that came meanwhile were typed by the host, or are now typed here; what came behind a
  // request then goes its way.
  Result<> settle(bool granted) {
    keys_ = granted ? Keys::theirs : Keys::never;
    for (Record::Input& input : std::exchange(unsure_, {})) {
      if (!granted) KIV_TRY(attachment_.from_client(Record{std::move(input)}));
    }
    for (Record& record : std::exchange(behind_request_, {})) {
      if (attachment_.outcome()) break;
      KIV_TRY(from_client(std::move(record), keys_from_));
    }
    return {};
  }

  // As a key that this side typed would have been refused.
  Result<> on(const ipc::NetStreamKeysLapsed& lapsed) {
    if (lapsed.stream_id != stream_.stream_id) return {};
    if (keys_ != Keys::asked && keys_ != Keys::theirs) return {};
    keys_ = Keys::never;
    unsure_.clear();
    behind_request_.clear();
    return attachment_.on(ipc::BrokerEvent(lapsed.refusal));
  }

  // Keys are checked as this side would check them before it typed them.
  Result<> pass_over(const Record::Input& input) {
    KIV_TRY(text::base64_decode(input.data_b64));
    if (keys_ == Keys::asked) unsure_.push_back(input);
    return {};
  }

  // The peer's wire holds a record's bytes in base64, and this is where they are coded.
  void queue_output(const RawOutput& output) {
    batch_ +=
        peer::encode_line(Record{Record::Output{output.seq, text::base64_encode(output.bytes)}});
  }

  Result<> flush(bool finish = false) {
    if (batch_.empty() && !finish) return {};
    writer_.learn_raw_streams(events_);
    KIV_TRY(writer_.net_stream_send(stream_.stream_id, batch_, std::nullopt, finish));
    batch_.clear();
    writer_unsettled_ = true;
    settles_on_answer_ = false;
    return {};
  }

  // Most often the peer has just gone, and the end of its stream is on the way.
  Result<> read_writer_refusal() {
    do {
      const auto event = KIV_TRY(writer_.read_event_until(ending_grace));
      if (const auto* refusal = std::get_if<ipc::ErrorEvent>(&event)) {
        attachment_.refused(refusal->message);
      }
      if (ipc::BrokerClient::answers_streams_written(event)) {
        written_asked_ = false;
        if (settles_on_answer_) writer_unsettled_ = false;
      }
    } while (writer_.has_pending());
    return {};
  }

  Result<> on(const ipc::NetStreamData& chunk) {
    if (chunk.stream_id != stream_.stream_id) return {};
    next_chunk_ = chunk.seq + 1;
    for (Record& record : decoder_.push(chunk.data)) {
      if (attachment_.outcome()) break;
      if (std::exchange(opener_due_again_, false)) continue;
      KIV_TRY(from_client(std::move(record), chunk.seq));
    }
    return {};
  }

  // The host types the granted keys up to the first request, which asks for a seat anew; this side
  // types those that follow it, and may ask for them again once it holds the seat. Until the host
  // has answered, a request waits, with all behind it, to learn who typed the keys before it.
  Result<> from_client(Record record, std::uint64_t seq) {
    const bool granted = (keys_ == Keys::asked || keys_ == Keys::theirs) && seq >= keys_from_;
    if (!granted) return to_session(record);
    const bool is_request = std::holds_alternative<Record::Request>(record);
    if (keys_ == Keys::asked && (is_request || !behind_request_.empty())) {
      behind_request_.push_back(std::move(record));
      return {};
    }
    if (const auto* input = std::get_if<Record::Input>(&record)) return pass_over(*input);
    if (is_request) {
      KIV_TRY(events_.net_stream_withdraw_keys(stream_.stream_id));
      keys_ = Keys::ours;
    }
    return to_session(record);
  }

  // A request for a seat anew ends a grant of its output, at the broker, before the seat is asked.
  Result<> to_session(const Record& record) {
    const bool is_request = std::holds_alternative<Record::Request>(record);
    if (is_request && (output_ == Output::asked || output_ == Output::theirs)) {
      output_ = Output::leaving;
    }
    return attachment_.from_client(record);
  }

  Result<> on(const ipc::NetStreamEof& eof) {
    if (eof.stream_id != stream_.stream_id) return {};
    return attachment_.client_left();
  }

  // Who types the stream's keys: this side, the network host once it has said so, or this side
  // for good, once the host has refused or a key has lapsed there.
  enum class Keys { ours, asked, theirs, never };

  dispatch::InboundStream& stream_;
  // Output has a connection of its own, so that a key never waits behind it in the broker.
  ipc::BrokerClient& events_;
  const std::uint64_t session_id_;
  ipc::BrokerClient writer_;
  SessionSide attachment_;

  peer::NdjsonDecoder<Record> decoder_;
  bool opener_due_again_ = false;  // The stream's data begins with the request already handled.
  std::uint64_t next_chunk_ = stream_.floor_seq;
  std::string batch_;

  Keys keys_ = Keys::ours;
  std::uint64_t keys_from_ = 0;         // The first chunk of the grant's.
  std::vector<Record::Input> unsure_;   // Of its keys, those that came before its answer.
  std::vector<Record> behind_request_;  // And a request that came then, with all behind it.

  // Who writes the seat's live output onto the stream: this side, the broker once it has said so,
  // or this side for good, once an older broker has refused. It is leaving the broker for a seat
  // asked for anew, which ends the grant.
  enum class Output { ours, asked, theirs, leaving, never };
  Output output_ = Output::ours;
  os::Deadline regrant_ = os::Instant{};  // Not asked for again before then.
  bool writer_unsettled_ = false;         // The stream may lack a send of the writer's.
  bool written_asked_ = false;            // The writer has been asked whether it lacks one.
  bool settles_on_answer_ = false;        // And has sent nothing since.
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
  KIV_TRY(stream.broker.net_stream_subscribe(stream.stream_id, stream.floor_seq));
  ipc::BrokerClient writer = KIV_TRY(ipc::BrokerClient::connect(stream.broker.socket_name()));
  return StreamAttachment(home, hooks, stream, *std::move(endpoint), target.session_id,
                          std::move(writer))
      .serve(target.first_record);
}

dispatch::Server attach_server(const Home& home) {
  ControlHooks hooks = rest_hooks(home);
  hooks.report = [](std::string_view line) { os::report("{}", line); };
  return dispatch::route_attach(std::bind_front(serve_attach, home, std::move(hooks)));
}

}  // namespace kiv::remote
