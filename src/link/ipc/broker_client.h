// The client through which every process talks to the broker: its connection and its reading.
// Its typed calls are made in broker_client_sessions.cpp, broker_client_net.cpp and
// broker_client_control.cpp.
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

#include "core/peer/input_paths.h"
#include "link/ipc/broker_event.h"  // IWYU pragma: export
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
class BrokerClient {
 public:
  // A client whose calls wait for as long as the broker takes.
  static Result<BrokerClient> connect(std::string_view socket_name);
  // A client whose calls each wait at most `call_bound`.
  static Result<BrokerClient> connect_bounded(std::string_view socket_name, os::Duration call_bound,
                                              PumpTrace trace = PumpTrace::quiet);

  BrokerClient(BrokerClient&&) noexcept;
  BrokerClient& operator=(BrokerClient&&) noexcept;
  ~BrokerClient();

  const std::string& socket_name() const { return socket_name_; }
  // From now. The second is for a peer's next sign of life, and at most 10 seconds away.
  os::Deadline call_deadline() const;
  os::Deadline reply_read_deadline() const;

  // Sending and reading. The typed calls below are made of these.

  Result<> send(const Frame& request);

  // The next event that is no repeat. Fails with timed_out at the deadline, so with `0s` it takes
  // only what has come; with invalid_data at a gap, after which reading can go on; and with
  // unexpected_eof when the broker has gone.
  Result<BrokerEvent> read_event_until(os::Deadline deadline = os::Deadline::never());
  // The same, but gives none when one of `others` is readable. Neither side can starve the other.
  Result<std::optional<BrokerEvent>> read_event_or(std::initializer_list<os::FdRef> others,
                                                   os::Deadline deadline = os::Deadline::never());
  // The same, but a time-out is the peer's fault and of kind `other`.
  Result<BrokerEvent> read_peer_reply_until(os::Deadline deadline);
  // The next frame on the socket, unseen by the cursors.
  Result<Envelope> read_frame_until(os::Deadline deadline);

  // For a poll of one's own, which must not sleep while `has_pending`: any call may take events off
  // the socket.
  os::FdRef fd() const { return stream_.socket().fd(); }
  bool has_pending() const { return !kept_.empty() || stream_.has_frame(); }

  // Sessions. Spawning or attaching binds the client to the session.

  std::optional<std::uint64_t> session() const { return session_; }
  Result<Spawned> spawn_session_pid(const SpawnReq& request);
  Result<std::variant<Spawned, SpawnConflict>> spawn_session_fresh_pid(const SpawnReq& request);
  Result<SessionsReply> sessions();
  Result<> teardown_session(std::optional<std::uint64_t> session_id, std::string_view endpoint);

  // These go to the bound session, or fail with not_found. They do not wait: with `ack`, an
  // AppliedEvent comes later.
  Result<> send_input(Operation operation, std::string_view bytes, bool ack);
  Result<> resize(std::uint16_t rows, std::uint16_t cols);

  // Nor do these wait: a SubscribedReply comes as an event, and then the output.
  // Output must follow on from `from_seq`, or from wherever it starts when that is 0. At a gap
  // (is_output_gap), attach again from output_cursor().
  Result<> attach(std::uint64_t session_id, std::uint64_t from_seq);
  Result<> attach_with(const SubscribeReq& request);
  std::uint64_t output_cursor() const { return cursors_.output(); }
  // After any of these three, for good, each session has its own cursor and a gap is no error.
  Result<> attach_as_viewer(std::uint64_t session_id, std::uint64_t from_seq,
                            std::optional<std::string> by);
  Result<> attach_skip_to_live(std::uint64_t session_id, std::optional<std::string> by);
  Result<std::vector<std::uint64_t>> resume_session_cursors();  // Gives the live sessions.
  // Subscribes without binding.
  Result<> subscribe_with(const SubscribeReq& request);
  Result<> detach_session(std::uint64_t session_id, std::optional<std::uint64_t> gen);

  // Endpoints and ceremonies.

  // With a row id, the message is that row of the endpoint's spool, which this process holds.
  Result<EndpointInjected> inject_endpoint(std::string_view endpoint, std::string_view bytes,
                                           bool native,
                                           std::optional<std::int64_t> spool_id = std::nullopt);
  // The reason, if the report was declined.
  Result<std::optional<std::string>> report_user_input(const UserInputReport& report);
  Result<> complete_input_paths(const peer::InputPathReply& reply);
  Result<BroughtUpReply> bring_up(std::string_view endpoint, std::optional<std::string> code);
  Result<SealCeremonyReply> seal_ceremony(std::string_view endpoint, std::string_view subnet,
                                          std::string_view content,
                                          std::optional<std::string> destination);
  // A SealCeremonyResultEvent comes later.
  Result<> seal_ceremony_code(const SealCeremonyCodeReq& request);

  // The daemon itself.

  // Has no deadline.
  Result<> adapter_apply(const AdapterApplyReq& request);
  // Whether it is honored.
  Result<bool> request_brain_restart();
  // These give none, or false, when the broker is too old to know them.
  Result<std::optional<BrokerImageReply>> broker_image();
  Result<std::optional<BrokerImageReply>> broker_image_version_until(os::Deadline deadline);
  Result<std::optional<BrokerImageReply>> read_broker_image_until(os::Deadline deadline);
  Result<std::optional<std::string>> coordinator_image_version();
  Result<bool> announce_coordinator_image(std::uint64_t generation);  // Has no deadline.
  Result<std::optional<StallEvictsReply>> stall_evicts();

  // The peer network. What is asked with an Operation is applied once, however often it is asked.

  Result<NetStatusReply> net_status();
  Result<NetPeersReply> net_peers();
  Result<NetStreamsReply> net_streams();
  // Needs a client with a call bound.
  Result<json::Value> net_reactor_diag();
  // Returns at once; the outcome is a presence event.
  Result<> submit_dial(json::Value addr);
  Result<NetDialed> net_dial(json::Value addr, std::optional<Operation> operation = {});
  Result<NetDialed> net_dial_loopback();
  // The connection that the daemon holds to the node of `addr`, or a new one; with `mint_op`, and
  // a daemon that knows how, an id for the operation too.
  Result<NetDialed> net_reach(json::Value addr, bool mint_op = false);
  // Follows the presence events from now on.
  Result<> net_presence_subscribe_tail();

  Result<NetStreamOpened> net_open_stream_classed(std::uint64_t conn_id,
                                                  std::optional<Operation> operation,
                                                  StreamLifetime lifetime);
  // Waits for a reply only with an Operation. Without one, a refusal comes later as an ErrorEvent.
  Result<std::optional<NetSent>> net_stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                 std::optional<Operation> operation = {},
                                                 bool finish = false);
  // Follows the stream from exactly that chunk, and subscribes again whenever it loses its seat by
  // falling behind. A refusal comes later as an ErrorEvent.
  Result<> net_stream_subscribe(std::uint64_t stream_id, std::uint64_t from_seq);
  // Both give whether there was something to remove.
  Result<bool> net_stream_unsubscribe(std::uint64_t stream_id);
  Result<bool> net_stream_retire_with(std::uint64_t stream_id, bool terminal);
  Result<std::optional<std::string>> net_stream_opener(std::uint64_t stream_id);

  // Pairing. A join that is turned down is a reply, not a failure.

  Result<std::variant<MetMember, PairJoinReply>> pair_meet(std::string_view subnet, bool verbose);
  Result<PairJoinReply> pair_join(std::string_view subnet, std::string_view code,
                                  std::optional<json::Value> responder_addr = {});
  Result<PairJoinReply> pair_submit_code(std::uint64_t session_id, std::string_view code);

 private:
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
  Result<std::uint64_t> bound_session() const;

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
    return fail("{}", KIV_TRY(envelope.take<ErrorEvent>()).message);
  }

  std::string socket_name_;
  FrameStream stream_;
  std::optional<os::Duration> call_bound_;
  std::unique_ptr<ReadingTrace> trace_;
  bool reading_ended_ = false;

  std::optional<std::uint64_t> session_;
  Cursors cursors_;
  std::deque<Kept> kept_;
  std::size_t kept_size_ = 0;
};

// Call it before talking to a peer, which may never answer: fails unless calls have a bound.
Result<> refuse_unbounded_carrier(const BrokerClient& brain, std::string_view operation_name);

}  // namespace kiv::ipc
