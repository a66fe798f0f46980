// Turns a six-digit code into a key that both sides have confirmed.
//
// The initiator does not know whether its code is a member's or an admin's. It sends one message,
// the responder answers once for each code, and the initiator tries each answer.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/spake2.h"
#include "base/text/result.h"
#include "link/pairing/transcript.h"

namespace kiv::pairing {

// The peer's message was malformed, or its tag did not verify, as with a wrong code.
enum class PairErrorKind { handshake, key_confirmation };
using PairError = ErrorOf<PairErrorKind>;

PairError key_confirmation_failed();

struct Paired {
  crypto::Secret<32> key;
  protocol::PublicKey peer;
};

// The responder's answer for one code.
struct SpakeAnswer {
  std::string message;
  ConfirmTag tag{};

  bool operator==(const SpakeAnswer&) const = default;
};

class Initiator {
 public:
  struct Finished {
    Paired paired;
    ConfirmTag tag;  // For the responder.
  };

  // Draws a fresh secret, for one ceremony.
  Initiator(PairingTranscript transcript, std::string_view code);

  const std::string& message() const { return spake_.message(); }

  // Every answer tried gives its sender one guess at the code.
  Result<Finished, PairError> finish(const SpakeAnswer& answer) const;

 private:
  PairingTranscript transcript_;
  crypto::Spake2 spake_;
};

class Responder {
 public:
  static Result<Responder, PairError> respond(const PairingTranscript& transcript,
                                              std::string_view code,
                                              std::string_view initiator_message);

  SpakeAnswer answer() const;
  Result<Paired, PairError> confirm(ByteView initiator_tag) const;

 private:
  Responder(PairingTranscript transcript, KeyExchange exchange);

  PairingTranscript transcript_;
  KeyExchange exchange_;
};

}  // namespace kiv::pairing
