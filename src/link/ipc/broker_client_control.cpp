// The client's calls about the daemon itself.
#include "link/ipc/broker_client_control.h"

#include "core/protocol/version.h"
#include "link/ipc/broker_client.h"

namespace kiv::ipc {
namespace {

template <class Reply>
Result<std::optional<Reply>> unless_refused(Result<Envelope> answer) {
  Envelope envelope = KIV_TRY(std::move(answer));
  if (envelope.is<ErrorEvent>()) return std::nullopt;
  return KIV_TRY(envelope.take<Reply>());
}

}  // namespace

BrokerClient& BrokerControlCalls::client() { return static_cast<BrokerClient&>(*this); }

Result<> BrokerControlCalls::adapter_apply(const AdapterApplyReq& request) {
  KIV_TRY(client().send(request));
  Envelope answer = KIV_TRY(client().await_raw(AdapterApplied::frame_kind, os::Deadline::never()));
  if (answer.is<AdapterApplied>()) return {};
  return fail(answer.take<ErrorEvent>().value_or(ErrorEvent{"adapter apply failed"}).error());
}

Result<bool> BrokerControlCalls::request_brain_restart() {
  return KIV_TRY(client().call<BrainRestarted>(BrainRestartReq{})).honored;
}

Result<std::optional<BrokerImageReply>> BrokerControlCalls::broker_image() {
  return broker_image_version_until(client().call_deadline());
}

Result<std::optional<BrokerImageReply>> BrokerControlCalls::broker_image_version_until(
    os::Deadline deadline) {
  KIV_TRY(client().send(BrokerImageReq{}));
  return unless_refused<BrokerImageReply>(
      client().await_raw(BrokerImageReply::frame_kind, deadline));
}

Result<std::optional<std::string>> BrokerControlCalls::coordinator_image_version() {
  using Reply = CoordinatorImageReply;
  KIV_TRY(client().send(CoordinatorImageReq{}));
  const auto reply = KIV_TRY(
      unless_refused<Reply>(client().await_raw(Reply::frame_kind, client().call_deadline())));
  return reply ? reply->version : std::nullopt;
}

Result<bool> BrokerControlCalls::announce_coordinator_image(std::uint64_t generation) {
  using Reply = CoordinatorImageAnnounceReply;
  KIV_TRY(client().send(CoordinatorImageAnnounce{std::string(product_version), generation}));
  const auto reply =
      KIV_TRY(unless_refused<Reply>(client().await_raw(Reply::frame_kind, os::Deadline::never())));
  return reply && reply->accepted;
}

Result<std::optional<StallEvictsReply>> BrokerControlCalls::stall_evicts() {
  KIV_TRY(client().send(StallEvictsReq{}));
  return unless_refused<StallEvictsReply>(
      client().await_raw(StallEvictsReply::frame_kind, client().call_deadline()));
}

}  // namespace kiv::ipc
