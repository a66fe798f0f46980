/*
 * Builds the byte strings that tie a pairing to its subnet, epoch, step and both public keys.
 * pake_identity feeds them into SPAKE2 before there is a key, and confirm_tag covers them again,
 * with both messages, under the key that results.
 */
#include "link/pairing/transcript.h"

#include <string_view>

#include "base/crypto/hash.h"
#include "base/text/binary.h"

namespace kiv::pairing {
namespace {

constexpr std::string_view identity_label = "kiv-core/pair/identity";
constexpr std::string_view confirmation_label = "kiv-core/pair/key-confirm/0";

std::string_view word_of(PairRole role) {
  return role == PairRole::initiator ? "initiator" : "responder";
}

}  // namespace

std::string PairingTranscript::pake_identity(PairRole role) const {
  // Each value goes in as a field of its own, so two different sets of values cannot run together
  // into the same bytes.
  return text::ByteWriter()
      .raw(identity_label)
      .field(word_of(role))
      .field(subnet)
      .field(text::to_big_endian(epoch))
      .field(text::to_big_endian(step))
      .field(initiator_key.bytes())
      .field(responder_key.bytes())
      .take();
}

ConfirmTag PairingTranscript::confirm_tag(const KeyExchange& exchange, PairRole role) const {
  text::ByteWriter message;
  // The role word gives each side its own tag, so neither can pass by returning the tag it was
  // sent.
  message.raw(confirmation_label).raw(word_of(role));
  message.field(exchange.initiator_message).field(exchange.responder_message);
  message.field(subnet).u64(epoch).u64(step).raw(initiator_key.bytes()).raw(responder_key.bytes());
  return crypto::hmac_sha256(exchange.key, message.take());
}

bool PairingTranscript::verify_tag(const KeyExchange& exchange, PairRole role, ByteView tag) const {
  // The expected tag is computed anew and compared in constant time. A tag that is empty or too
  // short does not match.
  return crypto::constant_time_equal(confirm_tag(exchange, role), tag);
}

}  // namespace kiv::pairing
