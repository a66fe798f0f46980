#include "link/ipc/session_messages.h"

#include <utility>

#include "base/json/shape.h"

namespace kiv::ipc {

const json::Shape<SpawnReq>& shape_of(json::For<SpawnReq>) {
  static const json::Shape<SpawnReq> shape{
      json::required("program", &SpawnReq::program),
      json::defaulted("args", &SpawnReq::args),
      json::required("rows", &SpawnReq::rows),
      json::required("cols", &SpawnReq::cols),
      json::defaulted("endpoint", &SpawnReq::endpoint),
      json::optional("cwd", &SpawnReq::cwd),
      json::omittable("env", &SpawnReq::env),
      json::optional("translation_binary", &SpawnReq::translation_binary),
      json::omittable("adapter", &SpawnReq::adapter),
      json::optional("install_dir", &SpawnReq::install_dir),
  };
  return shape;
}

const json::Shape<Spawned>& shape_of(json::For<Spawned>) {
  static const json::Shape<Spawned> shape{
      json::required("session_id", &Spawned::session_id),
      json::nullable("pid", &Spawned::pid),
  };
  return shape;
}

const json::Shape<SpawnConflict>& shape_of(json::For<SpawnConflict>) {
  static const json::Shape<SpawnConflict> shape{
      json::defaulted("endpoint", &SpawnConflict::endpoint),
      json::required("session_id", &SpawnConflict::session_id),
  };
  return shape;
}

const json::Shape<KillReq>& shape_of(json::For<KillReq>) {
  static const json::Shape<KillReq> shape{json::required("session_id", &KillReq::session_id)};
  return shape;
}

const json::Shape<TeardownReq>& shape_of(json::For<TeardownReq>) {
  static const json::Shape<TeardownReq> shape{
      json::nullable("session_id", &TeardownReq::session_id),
      json::nullable("endpoint", &TeardownReq::endpoint),
  };
  return shape;
}

const json::Shape<InputReq>& shape_of(json::For<InputReq>) {
  static const json::Shape<InputReq> shape{
      json::required("session_id", &InputReq::session_id),
      json::required("data_b64", &InputReq::data_b64),
      json::optional("op_id", &InputReq::op_id),
      json::optional("minter", &InputReq::minter),
      json::defaulted("ack", &InputReq::ack),
  };
  return shape;
}

const json::Shape<ResizeReq>& shape_of(json::For<ResizeReq>) {
  static const json::Shape<ResizeReq> shape{
      json::required("session_id", &ResizeReq::session_id),
      json::required("rows", &ResizeReq::rows),
      json::required("cols", &ResizeReq::cols),
  };
  return shape;
}

const json::Shape<SubscribeReq>& shape_of(json::For<SubscribeReq>) {
  static const json::Shape<SubscribeReq> shape{
      json::required("session_id", &SubscribeReq::session_id),
      json::required("from_seq", &SubscribeReq::from_seq),
      json::defaulted("intent", &SubscribeReq::intent),
      json::optional("by", &SubscribeReq::by),
      json::defaulted("gen", &SubscribeReq::gen),
      json::optional("code", &SubscribeReq::code),
      json::omittable("seal_ceremony", &SubscribeReq::seal_ceremony),
      json::omittable("held_by_client", &SubscribeReq::held_by_client),
      json::omittable("raw_frames", &SubscribeReq::raw_frames),
  };
  return shape;
}

const json::Tagged<SubscribeOutcome>& shape_of(json::For<SubscribeOutcome>) {
  using Busy = SubscribeOutcome::BusyControlled;
  static const json::Tagged<SubscribeOutcome> shape{
      "role",
      {
          json::when<SubscribeOutcome::Controller>("controller"),
          json::when<SubscribeOutcome::Viewer>("viewer"),
          json::when<Busy>("busy_controlled", {json::required("by", &Busy::by)}),
          json::when<SubscribeOutcome::TookControl>("took_control"),
      }};
  return shape;
}

const json::Shape<SubscribedReply>& shape_of(json::For<SubscribedReply>) {
  static const json::Shape<SubscribedReply> shape{
      json::required("session_id", &SubscribedReply::session_id),
      json::flattened(&SubscribedReply::outcome),
      json::optional("note", &SubscribedReply::note),
      json::omittable("raw_frames", &SubscribedReply::raw_frames),
  };
  return shape;
}

const json::Shape<UnsubscribeReq>& shape_of(json::For<UnsubscribeReq>) {
  static const json::Shape<UnsubscribeReq> shape{
      json::required("session_id", &UnsubscribeReq::session_id),
      json::optional("gen", &UnsubscribeReq::gen),
  };
  return shape;
}

const json::Shape<SessionInfo>& shape_of(json::For<SessionInfo>) {
  static const json::Shape<SessionInfo> shape{
      json::required("session_id", &SessionInfo::session_id),
      json::defaulted("endpoint", &SessionInfo::endpoint),
      json::defaulted("resume_seq", &SessionInfo::resume_seq),
      json::nullable("controller_by", &SessionInfo::controller_by),
      json::optional("pid", &SessionInfo::pid),
      json::omittable("adapter", &SessionInfo::adapter),
      json::defaulted("spawned_ms_ago", &SessionInfo::spawned_ms_ago),
  };
  return shape;
}

const json::Shape<SessionsReply>& shape_of(json::For<SessionsReply>) {
  static const json::Shape<SessionsReply> shape{
      json::defaulted("sessions", &SessionsReply::sessions),
      json::omittable("bringing_up", &SessionsReply::bringing_up),
      json::omittable("starting", &SessionsReply::starting),
  };
  return shape;
}

const json::Shape<BringUpReq>& shape_of(json::For<BringUpReq>) {
  static const json::Shape<BringUpReq> shape{
      json::required("endpoint", &BringUpReq::endpoint),
      json::optional("code", &BringUpReq::code),
  };
  return shape;
}

const json::Shape<BroughtUpReply>& shape_of(json::For<BroughtUpReply>) {
  static const json::Shape<BroughtUpReply> shape{
      json::required("outcome", &BroughtUpReply::outcome),
      json::defaulted("detail", &BroughtUpReply::detail),
      json::defaulted("session_id", &BroughtUpReply::session_id),
      json::optional("admit", &BroughtUpReply::admit),
  };
  return shape;
}

const json::Shape<EndpointInputReq>& shape_of(json::For<EndpointInputReq>) {
  static const json::Shape<EndpointInputReq> shape{
      json::required("endpoint", &EndpointInputReq::endpoint),
      json::required("data_b64", &EndpointInputReq::data, json::base64),
      json::defaulted("native", &EndpointInputReq::native),
      json::optional("spool_id", &EndpointInputReq::spool_id),
      json::optional("held_by", &EndpointInputReq::held_by),
      json::optional("from", &EndpointInputReq::from),
  };
  return shape;
}

const json::Shape<EndpointInputDone>& shape_of(json::For<EndpointInputDone>) {
  static const json::Shape<EndpointInputDone> shape{
      json::required("endpoint", &EndpointInputDone::endpoint),
      json::optional("fate", &EndpointInputDone::fate),
      json::required("delivered", &EndpointInputDone::delivered),
      json::defaulted("spool_deferred", &EndpointInputDone::spool_deferred),
  };
  return shape;
}

EndpointInputDone endpoint_input_done(std::string endpoint, mail::Fate fate) {
  return {.endpoint = std::move(endpoint),
          .fate = fate,
          // A reader that knows no fate must not keep a second copy of one that the broker keeps.
          .delivered = fate == mail::Fate::typed || fate == mail::Fate::spooled,
          .spool_deferred = fate == mail::Fate::busy};
}

mail::Fate fate_of(const EndpointInputDone& done) {
  if (done.fate) return *done.fate;
  if (done.delivered) return mail::Fate::typed;
  return done.spool_deferred ? mail::Fate::busy : mail::Fate::no_translation;
}

const json::Shape<UserInputReport>& shape_of(json::For<UserInputReport>) {
  static const json::Shape<UserInputReport> shape{
      json::required("endpoint", &UserInputReport::endpoint),
      json::required("session", &UserInputReport::session),
      json::required("payload", &UserInputReport::payload),
      json::required("expires_at_ms", &UserInputReport::expires_at_ms),
  };
  return shape;
}

const json::Shape<UserInputReported>& shape_of(json::For<UserInputReported>) {
  static const json::Shape<UserInputReported> shape{
      json::nullable("declined", &UserInputReported::declined),
  };
  return shape;
}

}  // namespace kiv::ipc
