#include "core/peer/attach.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Tagged<AttachRecord>& shape_of(json::For<AttachRecord>) {
  using R = AttachRecord;
  // clang-format off
  static const json::Tagged<R> shape{"AttachRecord", "kind", {
      json::when<R::Request>("request", {
          json::required("session_id", &R::Request::session_id),
          json::required("from_seq", &R::Request::from_seq),
          json::defaulted("intent", &R::Request::intent),
          json::optional("endpoint_id", &R::Request::endpoint_id),
          json::omittable("gen", &R::Request::gen),
          json::optional("code", &R::Request::code),
          json::omittable("seal_ceremony", &R::Request::seal_ceremony),
          json::optional("client", &R::Request::client)}),
      json::when<R::Output>("output", {
          json::required("seq", &R::Output::seq),
          json::required("data_b64", &R::Output::data_b64)}),
      json::when<R::Input>("input", {
          json::required("data_b64", &R::Input::data_b64),
          json::required("op_id", &R::Input::op_id)}),
      json::when<R::InputPaths>("input_paths", {
          json::required("request", &R::InputPaths::request)}),
      json::when<R::InputPathsReply>("input_paths_reply", {
          json::required("reply", &R::InputPathsReply::reply)}),
      json::when<R::Resize>("resize", {
          json::required("rows", &R::Resize::rows),
          json::required("cols", &R::Resize::cols)}),
      json::when<R::Size>("size", {
          json::required("rows", &R::Size::rows),
          json::required("cols", &R::Size::cols)}),
      json::when<R::Exit>("exit", {json::nullable("code", &R::Exit::code)}),
      json::when<R::Notice>("notice", {json::required("text", &R::Notice::text)}),
      json::when<R::ClientPolicy>("client_policy", {
          json::required("policies", &R::ClientPolicy::policies)}),
      json::when<R::Displaced>("displaced", {json::required("by", &R::Displaced::by)}),
      json::when<R::SealCeremony>("seal_ceremony"),
      json::when<R::SealCeremonyCode>("seal_ceremony_code"),
      json::when<R::SealCeremonyResult>("seal_ceremony_result"),
      json::when<R::Controlled>("controlled", {json::required("by", &R::Controlled::by)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
