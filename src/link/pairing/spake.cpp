/*
 * Runs SPAKE2 for both sides of a pairing and confirms the key with a tag from each. The
 * initiator's message goes to respond, the answer goes to finish, and the tag from finish goes to
 * confirm. SPAKE2 itself does not notice a wrong code: the sides just get different keys, and the
 * tags bring that out. Each side therefore hands out a Paired only after the other's tag has
 * verified.
 */
#include "link/pairing/spake.h"

#include <utility>

namespace kiv::pairing {
namespace {

using crypto::Spake2;

// Both sides pass the initiator's identity as a and the responder's as b, whichever side they are.
// Swapping them on one side would give the two different keys.
Spake2 start(Spake2::Side side, const PairingTranscript& transcript, std::string_view code) {
  return {side,
          {.password = code,
           .identity_a = transcript.pake_identity(PairRole::initiator),
           .identity_b = transcript.pake_identity(PairRole::responder)}};
}

Result<crypto::Secret<32>, PairError> shared_key(const Spake2& spake, ByteView peer_message) {
  const auto key = spake.finish(peer_message);
  if (!key) return fail(PairErrorKind::handshake, "SPAKE2 handshake failed: {}", key.error());
  return *key;
}

}  // namespace

PairError key_confirmation_failed() {
  return {PairErrorKind::key_confirmation, "key confirmation failed — pairing aborted"};
}

// The parameter has been moved from by the time spake_ is built, so start reads the member. That
// works because transcript_ is declared before spake_.
Initiator::Initiator(PairingTranscript transcript, std::string_view code)
    : transcript_(std::move(transcript)), spake_(start(Spake2::Side::a, transcript_, code)) {}

Result<Initiator::Finished, PairError> Initiator::finish(const SpakeAnswer& answer) const {
  const auto key = KIV_TRY(shared_key(spake_, answer.message));
  const KeyExchange exchange{key, message(), answer.message};
  // The responder's tag is checked before the initiator's own is made, so an answer made with
  // another code gets no tag in return. The method is const, so a failed answer leaves the secret
  // ready for the next one.
  if (!transcript_.verify_tag(exchange, PairRole::responder, answer.tag)) {
    return fail(key_confirmation_failed());
  }
  return Finished{.paired = {key, transcript_.responder_key},
                  .tag = transcript_.confirm_tag(exchange, PairRole::initiator)};
}

Responder::Responder(PairingTranscript transcript, KeyExchange exchange)
    : transcript_(std::move(transcript)), exchange_(std::move(exchange)) {}

Result<Responder, PairError> Responder::respond(const PairingTranscript& transcript,
                                                std::string_view code,
                                                std::string_view initiator_message) {
  // The Spake2 object lives only for this call. The Responder keeps the key and both messages,
  // which is all that answer and confirm need.
  const Spake2 spake = start(Spake2::Side::b, transcript, code);
  const auto key = KIV_TRY(shared_key(spake, initiator_message));
  return Responder(transcript, {key, std::string(initiator_message), spake.message()});
}

SpakeAnswer Responder::answer() const {
  return {exchange_.responder_message, transcript_.confirm_tag(exchange_, PairRole::responder)};
}

Result<Paired, PairError> Responder::confirm(ByteView initiator_tag) const {
  if (!transcript_.verify_tag(exchange_, PairRole::initiator, initiator_tag)) {
    return fail(key_confirmation_failed());
  }
  // The peer's key comes from the transcript, and the tag just verified covers it.
  return Paired{exchange_.key, transcript_.initiator_key};
}

}  // namespace kiv::pairing
