// The client through which every process talks to the broker: its connection and its reading.
// Its typed calls are declared by group, in broker_client_sessions.h, broker_client_net.h and
// broker_client_control.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/ipc/broker_client_control.h"   // IWYU pragma: export
#include "link/ipc/broker_client_net.h"       // IWYU pragma: export
#include "link/ipc/broker_client_sessions.h"  // IWYU pragma: export
#include "link/ipc/broker_event.h"            // IWYU pragma: export
#include "link/ipc/cursors.h"
#include "link/ipc/frame_stream.h"

namespace kiv::ipc {

// Whether a client logs when its reading begins and ends.
enum class PumpTrace { quiet, trace };
// `trace` when $KIV_PUMP_TRACE is "1".
PumpTrace pump_trace_from_env();

// One connection, used by one thread at a time and closed when the client is dropped. It never
// reconnects. Nothing reads in the background: the broker retires a client that has subscribed to
// something and then leaves it unread for 15 seconds.
//
// A call that has a reply waits for it until the call deadline, and fails with the broker's message
// when it is refused. After a time-out the request may still take effect, and its reply still come.
// Of the events that arrive meanwhile, the data and the end of followed streams are kept for the
// next reads. All others are dropped, session output too.
class BrokerClient final : public BrokerSessionCalls,
                           public BrokerNetCalls,
                           public BrokerControlCalls {
 public:
  // A client whose calls wait for as long as the broker takes.
  static Result<BrokerClient> connect(std::string_view socket_name);
  // A client whose calls each wait at most `call_bound`.
  static Result<BrokerClient> connect_bounded(std::string_view socket_name, os::Duration call_bound,
                                              PumpTrace trace = PumpTrace::quiet);
  // The same, with its first request sent in the hello's write.
  static Result<BrokerClient> connect_sending(std::string_view socket_name, os::Duration call_bound,
                                              const Frame& request);

  BrokerClient(BrokerClient&&) noexcept;
  BrokerClient& operator=(BrokerClient&&) noexcept;
  ~BrokerClient();

  const std::string& socket_name() const { return socket_name_; }
  // From now. The second is for a peer's next sign of life, and at most 10 seconds away.
  os::Deadline call_deadline() const;
  os::Deadline reply_read_deadline() const;

  // Sending and reading. The typed calls are made of these.

  Result<> send(const Frame& request);

  // The next event that is no repeat. Fails with timed_out at the deadline, so with `0s` it takes
  // only what has come; at a gap, after which reading can go on, with output_gap in a session's
  // output and out_of_sequence elsewhere (Cursors::admit); and with unexpected_eof when the
  // broker has gone.
  Result<BrokerEvent> read_event_until(os::Deadline deadline = os::Deadline::never());
  // The same, but gives none when one of `others`, at most seven, is readable. Neither side can
  // starve the other.
  Result<std::optional<BrokerEvent>> read_event_or(std::initializer_list<os::FdRef> others,
                                                   os::Deadline deadline = os::Deadline::never());
  // Which of `others` the last read_event_or that gave none found readable: bit i for others[i].
  // A caller that serves more than one need not ask the system again.
  std::uint32_t readable_others() const { return readable_others_; }
  // The same, but a time-out is the peer's fault and of kind `other`.
  Result<BrokerEvent> read_peer_reply_until(os::Deadline deadline);
  // The next frame on the socket, unseen by the cursors.
  Result<Envelope> read_frame_until(os::Deadline deadline);

  // For a poll of one's own, which must not sleep while `has_pending`: any call may take events off
  // the socket.
  os::FdRef fd() const { return stream_.socket().fd(); }
  bool has_pending() const { return !kept_.empty() || stream_.has_frame(); }
  // Whether the broker has shown that it reads a stream's bytes in raw frames, as a client of the
  // same broker may have learnt on its own connection.
  bool reads_raw_streams() const { return raw_streams_; }
  void learn_raw_streams(const BrokerClient& sibling) { raw_streams_ |= sibling.raw_streams_; }

  // The broker's process, as the kernel tells it, of whom the handshake already made sure.
  Result<os::PeerCredentials> peer() const { return stream_.socket().peer_credentials(); }

 private:
  friend class BrokerSessionCalls;
  friend class BrokerNetCalls;
  friend class BrokerControlCalls;
  class ReadingTrace;
  using Kinds = std::initializer_list<std::string_view>;

  struct Kept {
    std::uint64_t stream_id;
    std::size_t size;
    BrokerEvent event;
  };

  BrokerClient(std::string_view socket_name, FrameStream stream);

  Result<std::optional<BrokerEvent>> read_step(os::Deadline deadline);
  Result<> resume_stream(const Envelope& halted);
  Result<> set_aside(Envelope envelope);
  void drop_kept(std::uint64_t stream_id);

  // The first frame that is of one of the kinds, or a refusal.
  Result<Envelope> await(Kinds kinds, os::Deadline deadline);
  // The same where no fault of a session's output is to end the wait.
  Result<Envelope> await_raw(std::string_view kind, os::Deadline deadline);
  // Sends and awaits until the call deadline.
  Result<Envelope> exchange(const Frame& request, Kinds kinds);

  template <class Reply>
  Result<Reply> call(const Frame& request) {
    return reply_in<Reply>(exchange(request, {Reply::frame_kind}));
  }

  template <class Reply>
  static Result<Reply> reply_in(Result<Envelope> answer) {
    Envelope envelope = KIV_TRY(std::move(answer));
    if (!envelope.is<ErrorEvent>()) return envelope.take<Reply>();
    return fail(KIV_TRY(envelope.take<ErrorEvent>()).error());
  }

  std::string socket_name_;
  FrameStream stream_;
  std::optional<os::Duration> call_bound_;
  std::unique_ptr<ReadingTrace> trace_;
  bool reading_ended_ = false;
  bool raw_streams_ = false;
  std::uint32_t readable_others_ = 0;
  Cursors cursors_;
  std::deque<Kept> kept_;
  std::size_t kept_size_ = 0;
};

// Call it before talking to a peer, which may never answer: fails unless calls have a bound.
Result<> refuse_unbounded_carrier(const BrokerClient& broker, std::string_view operation_name);

}  // namespace kiv::ipc
