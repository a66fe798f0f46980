// A ceremony has three parties. One connection asks for it and gets one SealCeremonyReply at its
// end. Meanwhile the broker has the session's controller show an overlay and try codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"

namespace kiv::ipc {

struct SealCeremonyReq {
  static constexpr std::string_view frame_kind = "seal-ceremony";
  std::string endpoint;  // Whose session shows the overlay.
  std::string subnet;
  std::string content_b64;  // The statement to seal.
  std::optional<std::string> destination;
};

// Asks for a ceremony that enrolls an authenticator's key.
struct SealEnrollReq {
  static constexpr std::string_view frame_kind = "seal-enroll";
  std::string endpoint;
  std::string subnet;
  std::string pubkey_hex;
  std::string backend_kind;
};

struct SealCeremonyReply {
  static constexpr std::string_view frame_kind = "seal-ceremony-reply";
  std::string outcome;
  std::string detail;
  std::optional<std::string> token;  // Of the seal, if one was minted.
};

struct SealCeremonyOpenEvent {
  static constexpr std::string_view frame_kind = "seal-ceremony-open";
  std::uint64_t session_id = 0;
  std::uint64_t ceremony_id = 0;
  std::string content_b64;
  std::string subnet;
  std::optional<std::string> destination;
  // These two offer a security key's signature in place of the code.
  std::optional<std::string> payload_to_sign_b64;
  std::optional<std::string> fido2_node;
  bool offer_enroll = false;  // The answer may carry a key to enroll.
};

// The controller's answer.
struct SealCeremonyCodeReq {
  static constexpr std::string_view frame_kind = "seal-ceremony-code";
  std::uint64_t ceremony_id = 0;
  std::optional<std::string> code;
  std::optional<std::string> signature_hex;
  std::optional<std::string> enroll_pubkey_hex;
  std::optional<std::string> enroll_backend_kind;
};

// To the controller, after each attempt and at the end.
struct SealCeremonyResultEvent {
  static constexpr std::string_view frame_kind = "seal-ceremony-result";
  std::uint64_t session_id = 0;
  std::uint64_t ceremony_id = 0;
  std::string outcome;
  std::string detail;
};

const json::Shape<SealCeremonyReq>& shape_of(json::For<SealCeremonyReq>);
const json::Shape<SealEnrollReq>& shape_of(json::For<SealEnrollReq>);
const json::Shape<SealCeremonyReply>& shape_of(json::For<SealCeremonyReply>);
const json::Shape<SealCeremonyOpenEvent>& shape_of(json::For<SealCeremonyOpenEvent>);
const json::Shape<SealCeremonyCodeReq>& shape_of(json::For<SealCeremonyCodeReq>);
const json::Shape<SealCeremonyResultEvent>& shape_of(json::For<SealCeremonyResultEvent>);

}  // namespace kiv::ipc
