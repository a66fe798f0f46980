// Requests that drive or end one session.

#include <tuple>

#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/encoding.h"
#include "base/text/timefmt.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/refusal.h"
#include "service/broker/broker.h"
#include "service/broker/own_kinds.h"
#include "service/broker/typing.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto transition_wait = 1s;
constexpr auto settle_cap = 250ms;
constexpr auto still_window = 20ms;

}  // namespace

Result<> dispatch_kill(Client& client, const ipc::KillReq& request) {
  const SessionRef session = KIV_TRY(client.broker().sessions().get(request.session_id));
  if (const auto killed = session->pty->kill(); !killed) {
    return fail("kill failed: {}", killed.error());
  }
  return {};
}

Result<> dispatch_teardown(Client& client, const ipc::TeardownReq& request) {
  for (const SessionRef& session : client.broker().sessions().all()) {
    const bool is_named = !session->endpoint.empty() && session->endpoint == request.endpoint;
    if (!is_named && session->id != request.session_id) continue;
    os::kill_pid_tree(session->pty->pid());
    std::ignore = session->pty->kill();
    break;
  }
  return {};
}

Result<std::optional<bool>> type_keys(Broker& broker, const Conn& conn, Typing typing) {
  const SessionRef session = KIV_TRY(broker.sessions().get(typing.session_id));
  if (typing.minter == ipc::Minter::rc && !session->log->is_controlled_by(conn)) {
    return ipc::refuse(ipc::Refusal::controller_exclusive,
                       "input is {}: this rc lease was displaced on session {} (a newer "
                       "controller holds the slot)",
                       ipc::phrase::controller_exclusive, session->id);
  }

  session->translator->note_input();
  // Only a client that asks for an acknowledgement hears of input that found no room.
  // An attachment types only while it holds the controller's seat: its keys are a person's.
  const bool by_person = typing.minter == ipc::Minter::rc;
  const auto deliver = [&] {
    return session->inject->floor.type(std::move(typing.bytes), by_person);
  };
  if (!typing.op_id) {
    std::ignore = deliver();
    return std::nullopt;
  }
  const ipc::EffectKey key{session->id, typing.minter.value_or(ipc::Minter::legacy), *typing.op_id};
  const auto applied = broker.journal().apply_once(key, ipc::EffectKind::none, deliver);
  if (applied) return *applied;
  if (typing.ack) return fail("input enqueue failed: {}", applied.error());
  return std::nullopt;
}

namespace {

// What an InputReq and a KeysReq both ask, acknowledged when asked.
Result<> type_in(Client& client, Typing typing) {
  const std::uint64_t session_id = typing.session_id;
  const std::optional<std::uint64_t> op_id = typing.op_id;
  const bool ack = typing.ack;
  const std::optional<bool> applied =
      KIV_TRY(type_keys(client.broker(), client.conn(), std::move(typing)));
  if (ack && applied) client.reply(ipc::AppliedEvent{session_id, *op_id, *applied});
  return {};
}

}  // namespace

Result<> dispatch_input(Client& client, const ipc::InputReq& request) {
  auto bytes = text::base64_decode(request.data_b64);
  if (!bytes) return fail("bad input base64: {}", bytes.error());
  return type_in(
      client, {request.session_id, *std::move(bytes), request.op_id, request.minter, request.ack});
}

Result<> dispatch_keys(Client& client, ipc::Envelope& envelope) {
  if (!envelope.raw) return fail("keys come in raw frames alone");
  ipc::KeysReq keys =
      KIV_TRY(with_context("bad keys frame", ipc::keys_of(*std::move(envelope.raw))));
  return type_in(client, {keys.session_id, std::move(keys.bytes), keys.operation.op_id,
                          keys.operation.minter, keys.ack});
}

Result<> dispatch_resize(Client& client, const ipc::ResizeReq& request) {
  const SessionRef session = KIV_TRY(client.broker().sessions().get(request.session_id));
  OutputLog& log = *session->log;
  if (!log.is_controlled_by(client.conn())) {
    return ipc::refuse(ipc::Refusal::controller_exclusive,
                       "resize is {}: only the interactive controller may resize",
                       ipc::phrase::controller_exclusive);
  }
  const terminal::Size size{request.rows, request.cols};
  if (log.has_size(size)) return {};
  if (!log.begin_resize(size, transition_wait)) {
    return ipc::refuse(ipc::Refusal::resize_in_flight, "{} for this session",
                       ipc::phrase::resize_in_flight);
  }
  if (!log.settle_resize(still_window, settle_cap)) {
    os::report(
        "RESIZE_SETTLE_CAP: the drain never went still within {} (a continuously-producing child); "
        "proceeding with the resize — in-flight old-geometry bytes may land in the new epoch",
        text::format_duration(settle_cap));
  }
  const auto resized = session->pty->resize(size);
  session->seats->settle(resized ? log.commit_resize() : log.abort_resize());
  if (!resized) {
    return ipc::refuse(ipc::Refusal::resize_failed, "{}: {}", ipc::phrase::resize_failed,
                       resized.error());
  }
  return {};
}

}  // namespace kiv::broker
