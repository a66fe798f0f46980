// The facts that both sides of a pairing must agree on. They enter the key exchange and its
// confirmation, so a key is accepted only if both saw the same ceremony between the same two nodes.
#pragma once

#include <cstdint>
#include <string>

#include "base/crypto/secret.h"
#include "core/protocol/identity.h"

namespace kiv::pairing {

// The node that joins, and the member that lets it in.
enum class PairRole { initiator, responder };

using ConfirmTag = ByteArray<32>;

// One run of the key exchange: what it gave, and what each side sent.
struct KeyExchange {
  crypto::Secret<32> key;
  std::string initiator_message;
  std::string responder_message;
};

struct PairingTranscript {
  std::string subnet;
  std::uint64_t epoch = 0;  // Of the subnet's seed, as the responder announced it.
  std::uint64_t step = 0;   // Of the code, as the initiator proposed it.
  // Each side takes the other's from the connection, which is what shuts out a go-between.
  protocol::PublicKey initiator_key;
  protocol::PublicKey responder_key;

  // That side's identity in the key exchange.
  std::string pake_identity(PairRole role) const;

  // That side's proof that it has the key.
  ConfirmTag confirm_tag(const KeyExchange& exchange, PairRole role) const;
  bool verify_tag(const KeyExchange& exchange, PairRole role, ByteView tag) const;
};

}  // namespace kiv::pairing
