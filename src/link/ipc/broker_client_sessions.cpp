// The client's calls about sessions, endpoints and ceremonies.
#include "link/ipc/broker_client_sessions.h"

#include "base/os/this_process.h"
#include "base/text/encoding.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/refusal.h"

namespace kiv::ipc {
namespace {

// For requests whose real refusals travel in their reply: a daemon that does not know the request
// is an old one, and any other error is passed on as it stands.
template <class Reply>
Result<Reply> reply_or_too_old(Envelope answer, std::string_view deed, std::string_view verb) {
  if (!answer.is<ErrorEvent>()) return answer.take<Reply>();
  const ErrorEvent refusal = KIV_TRY(answer.take<ErrorEvent>());
  if (refusal.refusal() != Refusal::unknown_command_kind) return fail(refusal.error());
  return fail(
      "this node's daemon does not know how to {} ({}) — it predates the {} verb. Restart the "
      "daemon onto the current build: `kiv node stop`, then `kiv node start` (an operator stop is "
      "lifted only by an explicit start).",
      deed, refusal.message, verb);
}

SubscribeReq to_view(std::uint64_t session_id, std::uint64_t from_seq,
                     std::optional<std::string> by) {
  return {session_id, from_seq, peer::AttachIntent::viewer, std::move(by)};
}

}  // namespace

BrokerClient& BrokerSessionCalls::client() { return static_cast<BrokerClient&>(*this); }
Cursors& BrokerSessionCalls::cursors() { return client().cursors_; }
const BrokerClient& BrokerSessionCalls::client() const {
  return static_cast<const BrokerClient&>(*this);
}

std::uint64_t BrokerSessionCalls::output_cursor() const { return client().cursors_.output(); }

void BrokerSessionCalls::pass_output(std::uint64_t session_id, std::uint64_t next_seq) {
  cursors().pass_output(session_id, next_seq);
}

Result<Spawned> BrokerSessionCalls::spawn_session_pid(const SpawnReq& request) {
  const Spawned spawned = KIV_TRY(client().call<Spawned>(request));
  session_ = spawned.session_id;
  return spawned;
}

Result<std::variant<Spawned, SpawnConflict>> BrokerSessionCalls::spawn_session_fresh_pid(
    const SpawnReq& request) {
  Envelope answer = KIV_TRY(client().exchange(Frame(spawn_fresh_kind, request),
                                              {Spawned::frame_kind, SpawnConflict::frame_kind}));
  if (answer.is<SpawnConflict>()) return KIV_TRY(answer.take<SpawnConflict>());
  const Spawned spawned = KIV_TRY(BrokerClient::reply_in<Spawned>(std::move(answer)));
  session_ = spawned.session_id;
  return spawned;
}

// The broker takes a connection's requests in turn: an answer to the one after the unsubscribe
// comes once the seat is free.
Result<> BrokerSessionCalls::give_up_seat(std::uint64_t session_id) {
  KIV_TRY(detach_session(session_id, std::nullopt));
  KIV_TRY(client().broker_image());
  return {};
}

Result<SessionsReply> BrokerSessionCalls::sessions() {
  return client().call<SessionsReply>(SessionsReq{});
}

Result<> BrokerSessionCalls::teardown_session(std::optional<std::uint64_t> session_id,
                                              std::string_view endpoint) {
  return client().send(TeardownReq{session_id, std::string(endpoint)});
}

Result<std::uint64_t> BrokerSessionCalls::bound_session() const {
  if (!session_) return fail(ErrorKind::not_found, "no active session");
  return *session_;
}

Result<> BrokerSessionCalls::send_input(Operation operation, std::string_view bytes, bool ack) {
  const std::uint64_t session_id = KIV_TRY(bound_session());
  if (raw_keys_) {
    return client().send(raw_frame(KeysReq{session_id, std::string(bytes), operation, ack}));
  }
  return client().send(
      InputReq{session_id, text::base64_encode(bytes), operation.op_id, operation.minter, ack});
}

Result<> BrokerSessionCalls::resize(std::uint16_t rows, std::uint16_t cols) {
  const std::uint64_t session_id = KIV_TRY(bound_session());
  return client().send(ResizeReq{session_id, rows, cols});
}

Result<> BrokerSessionCalls::subscribe_with(const SubscribeReq& request) {
  if (cursors().is_per_session()) cursors().set_session(request.session_id, request.from_seq);
  return send_subscribe(request);
}

Result<> BrokerSessionCalls::send_subscribe(const SubscribeReq& request) {
  if (!raw_asked_ || request.raw_frames) return client().send(request);
  SubscribeReq raw = request;
  raw.raw_frames = true;
  return client().send(raw);
}

Result<> BrokerSessionCalls::attach(std::uint64_t session_id, std::uint64_t from_seq) {
  return attach_with({session_id, from_seq});
}

Result<> BrokerSessionCalls::attach_with(const SubscribeReq& request) {
  session_ = request.session_id;
  cursors().set_output(request.from_seq);
  cursors().resync_output(request.from_seq == 0);
  return subscribe_with(request);
}

Result<> BrokerSessionCalls::attach_as_viewer(std::uint64_t session_id, std::uint64_t from_seq,
                                              std::optional<std::string> by) {
  session_ = session_id;
  cursors().set_output(from_seq);
  cursors().set_session(session_id, from_seq);
  return send_subscribe(to_view(session_id, from_seq, std::move(by)));
}

Result<std::vector<std::uint64_t>> BrokerSessionCalls::resume_session_cursors() {
  const SessionsReply live = KIV_TRY(sessions());
  std::vector<std::uint64_t> ids;
  for (const SessionInfo& session : live.sessions) {
    cursors().set_session(session.session_id, session.resume_seq);
    ids.push_back(session.session_id);
  }
  return ids;
}

Result<> BrokerSessionCalls::detach_session(std::uint64_t session_id,
                                            std::optional<std::uint64_t> gen) {
  return client().send(UnsubscribeReq{session_id, gen});
}

Result<mail::Fate> BrokerSessionCalls::inject_endpoint(std::string_view endpoint,
                                                       std::string_view bytes, bool native,
                                                       std::optional<std::int64_t> spool_id,
                                                       std::optional<std::string_view> from) {
  const std::optional<std::uint32_t> held_by =
      spool_id ? std::optional<std::uint32_t>(os::own_pid()) : std::nullopt;
  EndpointInputReq request{std::string(endpoint), std::string(bytes), native, spool_id, held_by};
  if (from && !spool_id) request.from = std::string(*from);
  // A broker of another build may be older, and not read it raw. The raw form carries no sender:
  // the broker then reads it from the envelope.
  const Result<os::PeerCredentials> broker = client().peer();
  const bool same_build = broker && os::runs_this_executable(broker->pid);
  return fate_of(
      KIV_TRY(client().call<EndpointInputDone>(same_build ? raw_frame(request) : Frame(request))));
}

Result<std::optional<std::string>> BrokerSessionCalls::report_user_input(
    const UserInputReport& report) {
  return KIV_TRY(client().call<UserInputReported>(report)).declined;
}

Result<> BrokerSessionCalls::complete_input_paths(const peer::InputPathReply& reply) {
  return client().send(Frame(input_paths_reply_kind, reply));
}

Result<BroughtUpReply> BrokerSessionCalls::bring_up(std::string_view endpoint,
                                                    std::optional<std::string> code) {
  const BringUpReq request{std::string(endpoint), std::move(code)};
  Envelope answer = KIV_TRY(client().exchange(request, {BroughtUpReply::frame_kind}));
  return reply_or_too_old<BroughtUpReply>(std::move(answer), "bring the engine room up",
                                          "bring-up");
}

Result<SealCeremonyReply> BrokerSessionCalls::seal_ceremony(
    std::string_view endpoint, std::string_view subnet, std::string_view content,
    std::optional<std::string> destination) {
  const SealCeremonyReq request{std::string(endpoint), std::string(subnet),
                                text::base64_encode(content), std::move(destination)};
  Envelope answer = KIV_TRY(client().exchange(request, {SealCeremonyReply::frame_kind}));
  return reply_or_too_old<SealCeremonyReply>(std::move(answer), "run a seal ceremony", "ceremony");
}

Result<> BrokerSessionCalls::seal_ceremony_code(const SealCeremonyCodeReq& request) {
  return client().send(request);
}

}  // namespace kiv::ipc
