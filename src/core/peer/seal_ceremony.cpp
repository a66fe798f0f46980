#include "core/peer/seal_ceremony.h"

#include "base/json/shape.h"

namespace kiv::peer {

const json::Shape<SealCeremony>& shape_of(json::For<SealCeremony>) {
  static const json::ObjectShape<SealCeremony> shape{
      json::required("ceremony_id", &SealCeremony::ceremony_id),
      json::required("content_b64", &SealCeremony::content_b64),
      json::required("subnet", &SealCeremony::subnet),
      json::optional("destination", &SealCeremony::destination),
      json::optional("payload_to_sign_b64", &SealCeremony::payload_to_sign_b64),
      json::optional("fido2_node", &SealCeremony::fido2_node),
      json::omittable("offer_enroll", &SealCeremony::offer_enroll),
  };
  return shape;
}

const json::Shape<SealCeremonyCode>& shape_of(json::For<SealCeremonyCode>) {
  static const json::ObjectShape<SealCeremonyCode> shape{
      json::required("ceremony_id", &SealCeremonyCode::ceremony_id),
      json::optional("code", &SealCeremonyCode::code),
      json::optional("signature_hex", &SealCeremonyCode::signature_hex),
      json::optional("enroll_pubkey_hex", &SealCeremonyCode::enroll_pubkey_hex),
      json::optional("enroll_backend_kind", &SealCeremonyCode::enroll_backend_kind),
  };
  return shape;
}

const json::Shape<SealCeremonyResult>& shape_of(json::For<SealCeremonyResult>) {
  static const json::ObjectShape<SealCeremonyResult> shape{
      json::required("ceremony_id", &SealCeremonyResult::ceremony_id),
      json::required("outcome", &SealCeremonyResult::outcome),
      json::required("detail", &SealCeremonyResult::detail),
  };
  return shape;
}

}  // namespace kiv::peer
