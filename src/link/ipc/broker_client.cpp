// The client's connection: sending, reading events and waiting for replies.
#include "link/ipc/broker_client.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/os/environment.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "link/ipc/handshake.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;

// Connecting waits only while the broker's backlog is full.
constexpr os::Duration connect_bound = 10s;
// Caps the wait for a peer's reply even when the call bound is longer.
constexpr os::Duration peer_progress_bound = 10s;
// Longer than the broker takes over any one request that has no reply to wait for.
constexpr os::Duration send_patience = 30s;
// Limits the events kept while a call waits for its reply; going over it fails that call.
constexpr std::size_t max_kept_size = 4 * max_frame_size;
// With the client's own socket this makes eight entries to poll. Descriptors past the seventh are
// not watched.
constexpr std::size_t max_others = 7;  // Of read_event_or.

std::unexpected<Error> deadline_elapsed() {
  return fail(ErrorKind::timed_out, "the broker sent nothing before the deadline");
}

}  // namespace

PumpTrace pump_trace_from_env() {
  return os::env("KIV_PUMP_TRACE") == "1" ? PumpTrace::trace : PumpTrace::quiet;
}

// Reports once when made and once when destroyed. The client holds it by pointer, so moving the
// client reports nothing.
class BrokerClient::ReadingTrace {
 public:
  ReadingTrace() { os::report("PUMP_IPC_READER: spawned"); }
  ReadingTrace(const ReadingTrace&) = delete;
  ~ReadingTrace() { os::report("PUMP_IPC_READER: exited"); }
};

BrokerClient::BrokerClient(std::string_view socket_name, FrameStream stream)
    : socket_name_(socket_name), stream_(std::move(stream)) {}
// Defaulted here, where ReadingTrace is complete, because destroying the pointer to it needs the
// whole type.
BrokerClient::BrokerClient(BrokerClient&&) noexcept = default;
BrokerClient& BrokerClient::operator=(BrokerClient&&) noexcept = default;
BrokerClient::~BrokerClient() = default;

Result<BrokerClient> BrokerClient::connect(std::string_view socket_name) {
  return BrokerClient(socket_name, KIV_TRY(connect_local(socket_name, connect_bound)));
}

Result<BrokerClient> BrokerClient::connect_bounded(std::string_view socket_name,
                                                   os::Duration call_bound, PumpTrace trace) {
  // A call bound of 3s also limits connecting to 3s; one of 60s leaves it at 10s.
  const os::Duration bound = std::min(call_bound, connect_bound);
  BrokerClient broker(socket_name, KIV_TRY(connect_local(socket_name, bound)));
  broker.call_bound_ = call_bound;
  if (trace == PumpTrace::trace) broker.trace_ = std::make_unique<ReadingTrace>();
  return broker;
}

Result<BrokerClient> BrokerClient::connect_sending(std::string_view socket_name,
                                                   os::Duration call_bound, const Frame& request) {
  const os::Duration bound = std::min(call_bound, connect_bound);
  // The request goes out as part of connecting, with at least 30s to send it however short the
  // call bound, as in send.
  BrokerClient broker(socket_name, KIV_TRY(connect_local(socket_name, bound, request,
                                                         std::max(call_bound, send_patience))));
  broker.call_bound_ = call_bound;
  return broker;
}

os::Deadline BrokerClient::call_deadline() const {
  return call_bound_ ? *call_bound_ : os::Deadline::never();
}

os::Deadline BrokerClient::reply_read_deadline() const {
  // A bound of 2s gives 2s and one of 60s gives 10s. Without a bound it never passes, which
  // refuse_unbounded_carrier takes as its sign to refuse.
  return call_bound_ ? std::min(*call_bound_, peer_progress_bound) : os::Deadline::never();
}

Result<> refuse_unbounded_carrier(const BrokerClient& broker, std::string_view operation_name) {
  if (!broker.reply_read_deadline().is_never()) return {};
  return fail(
      "{} needs a broker connection with a call bound (BrokerClient::connect_bounded): without "
      "one, a peer that takes the stream and never answers would hold the call for ever",
      operation_name);
}

Result<> BrokerClient::send(const Frame& request) {
  // A bound of 5s still allows 30s here, and no bound allows the longest duration there is.
  return stream_.write_while_receiving(
      request, std::max(call_bound_.value_or(os::Duration::max()), send_patience));
}

Result<Envelope> BrokerClient::read_frame_until(os::Deadline deadline) {
  if (reading_ended_) {
    return fail(ErrorKind::unexpected_eof, "the connection to the broker has ended");
  }
  auto envelope = stream_.read_frame(deadline);
  // The halt is still returned to the caller after the stream is asked for again; if asking fails,
  // that error is returned instead.
  if (envelope && envelope->is<NetStreamHalted>()) KIV_TRY(resume_stream(*envelope));
  if (envelope && envelope->raw && envelope->is<NetStreamData>()) raw_streams_ = true;
  if (envelope) return envelope;
  // A timeout leaves reading_ended_ unset, so the caller may read again. Any other error ends
  // reading for good, and later calls fail at once without touching the stream.
  if (envelope.error().kind == ErrorKind::timed_out) return deadline_elapsed();
  reading_ended_ = true;
  trace_.reset();
  return envelope;
}

// If the ring has dropped the wanted chunk meanwhile, the next read reports a gap.
Result<> BrokerClient::resume_stream(const Envelope& halted) {
  const std::uint64_t stream_id = halted.payload["stream_id"].as_u64().value_or(0);
  // A stream that is not followed has no next chunk to ask for, so nothing is sent and the halt
  // passes as a success.
  const auto next_seq = cursors_.next_of_followed(stream_id);
  return next_seq ? send(NetStreamSubscribeReq{stream_id, *next_seq, /*raw_frames=*/true})
                  : Result<>();
}

// A kept event, or else one frame; none when that was a repeat.
Result<std::optional<BrokerEvent>> BrokerClient::read_step(os::Deadline deadline) {
  // Kept events came before anything still unread, so they go first to hold the order. set_aside
  // has already admitted them, and they must not go through the cursors twice.
  if (!kept_.empty()) {
    Kept oldest = std::move(kept_.front());
    kept_.pop_front();
    kept_size_ -= oldest.size;
    return std::move(oldest.event);
  }
  Envelope envelope = KIV_TRY(read_frame_until(deadline));
  // Repeats are dropped before decoding, which takes the envelope over.
  if (!KIV_TRY(cursors_.admit(envelope))) return std::nullopt;
  BrokerEvent event = KIV_TRY(decode_event(std::move(envelope)));
  if (const auto* reply = std::get_if<SubscribedReply>(&event); reply && reply->raw_frames) {
    raw_keys_ = raw_asked_;
  }
  return event;
}

Result<BrokerEvent> BrokerClient::read_event_until(os::Deadline deadline) {
  while (true) {
    if (auto event = KIV_TRY(read_step(deadline))) return std::move(*event);
  }
}

// The others are looked at each time the buffer runs dry, and the socket is read even when they
// win.
Result<std::optional<BrokerEvent>> BrokerClient::read_event_or(
    std::initializer_list<os::FdRef> others, os::Deadline deadline) {
  for (bool is_open = !reading_ended_;;) {
    // Polling sees only the socket, so what is already in memory must be used up first. Once the
    // socket has closed, read_step hands out what is left and then returns the error that ends
    // this loop.
    if (has_pending() || !is_open) {
      auto event = read_step(deadline);
      if (!event || *event) return event;
      continue;
    }
    // On the stack: a key's echo comes through here.
    std::array<pollfd, max_others + 1> watched{pollfd{.fd = fd().get(), .events = POLLIN}};
    const std::size_t count = 1 + std::min(others.size(), max_others);
    std::ranges::transform(
        others.begin(), others.begin() + (count - 1), watched.begin() + 1,
        [](os::FdRef other) { return pollfd{.fd = other.get(), .events = POLLIN}; });
    const std::span<pollfd> polled(watched.data(), count);
    if (!KIV_TRY(os::poll(polled, deadline))) return deadline_elapsed();
    // Being readable, the socket will not keep this waiting.
    if (watched[0].revents != 0) is_open = stream_.receive(os::Deadline::never()).has_value();
    readable_others_ = 0;
    for (std::size_t index = 1; index < count; ++index) {
      // Bit 0 stands for the first of the others: if the first and third are readable, the value
      // is 1 + 4 = 5.
      if (watched[index].revents != 0) readable_others_ |= 1U << (index - 1);
    }
    // What was just received stays buffered for the next call. If the socket closed, the loop goes
    // round again so that its end is reported before the others.
    if (is_open && readable_others_ != 0) return std::nullopt;
  }
}

Result<BrokerEvent> BrokerClient::read_peer_reply_until(os::Deadline deadline) {
  auto event = read_event_until(deadline);
  // Only a timeout is reworded as a peer to drop; events and other errors pass through as they
  // are.
  if (event || event.error().kind != ErrorKind::timed_out) return event;
  return fail("peer reply-read: no progress within budget — dropping peer ({})", event.error());
}

// Deals with a frame that came while a call waited for another.
Result<> BrokerClient::set_aside(Envelope envelope) {
  // Taken first, because decoding moves the envelope away.
  const auto stream_id = cursors_.followed_stream_of(envelope);
  if (!KIV_TRY(cursors_.admit(envelope))) return {};
  BrokerEvent event = KIV_TRY(decode_event(std::move(envelope)));
  // An event outside the followed streams is dropped here, but only after decoding, so a malformed
  // one still fails the call.
  if (!stream_id) return {};

  const auto* chunk = std::get_if<NetStreamData>(&event);
  // Counting the entry itself keeps a flood of empty chunks within the limit too.
  const std::size_t size = sizeof(Kept) + (chunk ? chunk->data.size() : 0);
  kept_.push_back({*stream_id, size, std::move(event)});
  kept_size_ += size;
  if (kept_size_ <= max_kept_size) return {};
  return fail("no reply from the broker behind {} bytes of unread stream data", kept_size_);
}

void BrokerClient::drop_kept(std::uint64_t stream_id) {
  std::erase_if(kept_, [&](const Kept& kept) {
    // The size is taken off as each entry goes, so kept_size_ stays the sum of what is queued.
    if (kept.stream_id == stream_id) kept_size_ -= kept.size;
    return kept.stream_id == stream_id;
  });
}

Result<Envelope> BrokerClient::await(Kinds kinds, os::Deadline deadline) {
  while (true) {
    Envelope envelope = KIV_TRY(read_frame_until(deadline));
    // An error from the broker ends the wait whatever kinds were asked for, so callers must check
    // for it.
    if (envelope.is<ErrorEvent>() || std::ranges::count(kinds, envelope.kind) != 0) return envelope;
    KIV_TRY(set_aside(std::move(envelope)));
  }
}

Result<Envelope> BrokerClient::await_raw(std::string_view kind, os::Deadline deadline) {
  while (true) {
    Envelope envelope = KIV_TRY(read_frame_until(deadline));
    if (envelope.is<ErrorEvent>() || envelope.kind == kind) return envelope;
    // Unlike await, this drops frames outside the followed streams without decoding them, so one
    // that cannot be decoded does not fail the call.
    if (cursors_.followed_stream_of(envelope)) KIV_TRY(set_aside(std::move(envelope)));
  }
}

Result<Envelope> BrokerClient::exchange(const Frame& request, Kinds kinds) {
  KIV_TRY(send(request));
  // The deadline starts after sending, so a slow send does not eat into the time for the reply.
  return await(kinds, call_deadline());
}

}  // namespace kiv::ipc
