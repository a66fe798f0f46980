// The client's calls about the daemon itself.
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

Result<> BrokerClient::adapter_apply(const AdapterApplyReq& request) {
  KIV_TRY(send(request));
  Envelope answer = KIV_TRY(await_raw(AdapterApplied::frame_kind, os::Deadline::never()));
  if (answer.is<AdapterApplied>()) return {};
  return fail("{}", answer.take<ErrorEvent>().value_or(ErrorEvent{"adapter apply failed"}).message);
}

Result<bool> BrokerClient::request_brain_restart() {
  return KIV_TRY(call<BrainRestarted>(BrainRestartReq{})).honored;
}

Result<std::optional<BrokerImageReply>> BrokerClient::broker_image() {
  return broker_image_version_until(call_deadline());
}

Result<std::optional<BrokerImageReply>> BrokerClient::broker_image_version_until(
    os::Deadline deadline) {
  KIV_TRY(send(BrokerImageReq{}));
  return read_broker_image_until(deadline);
}

Result<std::optional<BrokerImageReply>> BrokerClient::read_broker_image_until(
    os::Deadline deadline) {
  return unless_refused<BrokerImageReply>(await_raw(BrokerImageReply::frame_kind, deadline));
}

Result<std::optional<std::string>> BrokerClient::coordinator_image_version() {
  using Reply = CoordinatorImageReply;
  KIV_TRY(send(CoordinatorImageReq{}));
  const auto reply = KIV_TRY(unless_refused<Reply>(await_raw(Reply::frame_kind, call_deadline())));
  return reply ? reply->version : std::nullopt;
}

Result<bool> BrokerClient::announce_coordinator_image(std::uint64_t generation) {
  using Reply = CoordinatorImageAnnounceReply;
  KIV_TRY(send(CoordinatorImageAnnounce{std::string(product_version), generation}));
  const auto reply =
      KIV_TRY(unless_refused<Reply>(await_raw(Reply::frame_kind, os::Deadline::never())));
  return reply && reply->accepted;
}

Result<std::optional<StallEvictsReply>> BrokerClient::stall_evicts() {
  KIV_TRY(send(StallEvictsReq{}));
  return unless_refused<StallEvictsReply>(await_raw(StallEvictsReply::frame_kind, call_deadline()));
}

}  // namespace kiv::ipc
