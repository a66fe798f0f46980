/*
 * Lists the JSON fields of the six ceremony messages, pairing each key with a struct member. Each
 * shape is a static built on the first call, so the returned reference stays valid while the
 * program runs. The ceremony_id in the open event comes back in the controller's answer and again
 * in the result event, which ties the three together.
 */
#include "link/ipc/seal_messages.h"

#include "base/json/shape.h"

namespace kiv::ipc {

const json::Shape<SealCeremonyReq>& shape_of(json::For<SealCeremonyReq>) {
  static const json::Shape<SealCeremonyReq> shape{
      json::required("endpoint", &SealCeremonyReq::endpoint),
      json::required("subnet", &SealCeremonyReq::subnet),
      json::required("content_b64", &SealCeremonyReq::content_b64),
      json::optional("destination", &SealCeremonyReq::destination),
  };
  return shape;
}

// Unlike a SealCeremonyReq it carries no statement and no destination, only the key and its
// backend, and all its fields are required.
const json::Shape<SealEnrollReq>& shape_of(json::For<SealEnrollReq>) {
  static const json::Shape<SealEnrollReq> shape{
      json::required("endpoint", &SealEnrollReq::endpoint),
      json::required("subnet", &SealEnrollReq::subnet),
      json::required("pubkey_hex", &SealEnrollReq::pubkey_hex),
      json::required("backend_kind", &SealEnrollReq::backend_kind),
  };
  return shape;
}

// The token may be absent, since a ceremony can end without a seal. The detail is a plain string,
// so the struct does not tell a missing one from an empty one.
const json::Shape<SealCeremonyReply>& shape_of(json::For<SealCeremonyReply>) {
  static const json::Shape<SealCeremonyReply> shape{
      json::required("outcome", &SealCeremonyReply::outcome),
      json::defaulted("detail", &SealCeremonyReply::detail),
      json::optional("token", &SealCeremonyReply::token),
  };
  return shape;
}

const json::Shape<SealCeremonyOpenEvent>& shape_of(json::For<SealCeremonyOpenEvent>) {
  static const json::Shape<SealCeremonyOpenEvent> shape{
      json::required("session_id", &SealCeremonyOpenEvent::session_id),
      json::required("ceremony_id", &SealCeremonyOpenEvent::ceremony_id),
      json::required("content_b64", &SealCeremonyOpenEvent::content_b64),
      json::required("subnet", &SealCeremonyOpenEvent::subnet),
      json::optional("destination", &SealCeremonyOpenEvent::destination),
      json::optional("payload_to_sign_b64", &SealCeremonyOpenEvent::payload_to_sign_b64),
      json::optional("fido2_node", &SealCeremonyOpenEvent::fido2_node),
      json::omittable("offer_enroll", &SealCeremonyOpenEvent::offer_enroll),
  };
  return shape;
}

// Only ceremony_id is required, so the shape accepts an answer with neither code nor signature;
// which combination makes sense is left to the receiver. There is no session_id, so the ceremony's
// id alone has to find the ceremony.
const json::Shape<SealCeremonyCodeReq>& shape_of(json::For<SealCeremonyCodeReq>) {
  static const json::Shape<SealCeremonyCodeReq> shape{
      json::required("ceremony_id", &SealCeremonyCodeReq::ceremony_id),
      json::optional("code", &SealCeremonyCodeReq::code),
      json::optional("signature_hex", &SealCeremonyCodeReq::signature_hex),
      json::optional("enroll_pubkey_hex", &SealCeremonyCodeReq::enroll_pubkey_hex),
      json::optional("enroll_backend_kind", &SealCeremonyCodeReq::enroll_backend_kind),
  };
  return shape;
}

// It has no token: that goes only to the connection that asked, in SealCeremonyReply.
const json::Shape<SealCeremonyResultEvent>& shape_of(json::For<SealCeremonyResultEvent>) {
  static const json::Shape<SealCeremonyResultEvent> shape{
      json::required("session_id", &SealCeremonyResultEvent::session_id),
      json::required("ceremony_id", &SealCeremonyResultEvent::ceremony_id),
      json::required("outcome", &SealCeremonyResultEvent::outcome),
      json::defaulted("detail", &SealCeremonyResultEvent::detail),
  };
  return shape;
}

}  // namespace kiv::ipc
