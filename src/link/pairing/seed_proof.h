// How two nodes show each other that they hold a subnet's seed without sending it: the key, the
// tags and the frames. The order in which they are sent is the network host's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/crypto/secret.h"
#include "core/protocol/identity.h"

namespace kiv::pairing {

enum class ProofRole { dialer, acceptor };

using ProofNonce = ByteArray<32>;
using ProofTag = ByteArray<32>;

// Belongs to one generation of one subnet's seed.
struct MembershipKey {
  static MembershipKey derive(ByteView seed, std::string_view subnet, std::uint64_t epoch);

  crypto::Secret<32> bytes;
};

// Both sides build the same one for each subnet and generation. A tag over it is of no use on
// another connection, nor to the other side.
struct SeedProofTranscript {
  std::string subnet;
  std::uint64_t epoch = 0;
  protocol::PublicKey dialer_key;
  protocol::PublicKey acceptor_key;
  ProofNonce dialer_nonce{};
  ProofNonce acceptor_nonce{};

  ProofTag tag(const MembershipKey& key, ProofRole role) const;
  bool verify(const MembershipKey& key, ProofRole role, ByteView presented) const;
};

struct ProofEntry {
  std::uint64_t epoch = 0;
  ProofTag tag{};

  bool operator==(const ProofEntry&) const = default;
};

struct SeedProofFrame {
  // Kinds 0 and 1, which no exchange sends or accepts.
  struct Reserved {
    std::uint8_t kind = 0;
    ByteArray<32> payload{};

    bool operator==(const Reserved&) const = default;
  };

  struct Offer {
    ProofNonce nonce{};
    std::vector<std::string> subnets;

    bool operator==(const Offer&) const = default;
  };

  // For one subnet: at most the current generation and the one before.
  struct Proofs {
    std::vector<ProofEntry> entries;

    bool operator==(const Proofs&) const = default;
  };

  std::variant<Reserved, Offer, Proofs> body;

  std::string encode() const;
  // None for anything malformed, a byte too many included.
  static std::optional<SeedProofFrame> decode(ByteView bytes);

  bool operator==(const SeedProofFrame&) const = default;
};

}  // namespace kiv::pairing
