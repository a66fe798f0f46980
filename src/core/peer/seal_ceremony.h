// The broker asks the terminal that controls a session for the operator's consent to a seal or an
// enrollment. Each record has a JSON form of its own, for the broker's messages to take in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"

namespace kiv::peer {

// Opens the overlay.
struct SealCeremony {
  std::uint64_t ceremony_id = 0;
  std::string content_b64;  // The text to consent to.
  std::string subnet;       // Whose current code admits it.
  std::optional<std::string> destination;
  // Both or neither: what the authenticator of that node (its short form) may sign instead.
  std::optional<std::string> payload_to_sign_b64;
  std::optional<std::string> fido2_node;
  bool offer_enroll = false;
};

// The operator's answer: a signature if there is one, else a code, else a cancel.
struct SealCeremonyCode {
  std::uint64_t ceremony_id = 0;
  std::optional<std::string> code;
  std::optional<std::string> signature_hex;
  // These count only together, and only beside a code.
  std::optional<std::string> enroll_pubkey_hex;
  std::optional<std::string> enroll_backend_kind;
};

namespace ceremony_outcome {
inline constexpr char admitted[] = "admitted";
inline constexpr char refused[] = "refused";  // The only one after which the overlay stays open.
inline constexpr char cancelled[] = "cancelled";
inline constexpr char throttled[] = "throttled";
}  // namespace ceremony_outcome

struct SealCeremonyResult {
  std::uint64_t ceremony_id = 0;
  std::string outcome;
  std::string detail;  // One sentence for the operator.
};

const json::Shape<SealCeremony>& shape_of(json::For<SealCeremony>);
const json::Shape<SealCeremonyCode>& shape_of(json::For<SealCeremonyCode>);
const json::Shape<SealCeremonyResult>& shape_of(json::For<SealCeremonyResult>);

// Alone they would be written without their kind: use encode_line<AttachRecord>.
void encode_line(const SealCeremony&) = delete;
void encode_line(const SealCeremonyCode&) = delete;
void encode_line(const SealCeremonyResult&) = delete;

}  // namespace kiv::peer
