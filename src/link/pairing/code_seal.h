// Invite codes that only members can read. A sealed code is "kivkc_" and, in base32, one envelope
// for each subnet of its issuer; every envelope holds the same secret and the way to the issuer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/bytes.h"
#include "core/trust/subnet_seed.h"

namespace kiv::pairing {

struct SealedCode {
  ByteArray<4> node_short{};  // How the issuing node's key begins.
  ByteArray<10> secret{};

  std::string node_short_hex() const;
  std::string secret_hex() const;

  bool operator==(const SealedCode&) const = default;
};

using CodeEnvelope = ByteArray<22>;

// Equal arguments give equal texts. With no keys, nobody can open it.
std::string seal_to_all(std::span<const trust::SubnetSeed> keys, const SealedCode& code);

// Looks only at the prefix.
bool is_sealed_form(std::string_view text);
// None unless it is a sealed text with at least one envelope. After the prefix, case is ignored.
std::optional<std::vector<CodeEnvelope>> envelopes(std::string_view text);
// None for another key's envelope, or an altered one.
std::optional<SealedCode> open_envelope(ByteView key, const CodeEnvelope& envelope);

struct SealCandidate {
  std::string label;
  trust::SubnetSeed key{};
};

struct OpenedCode {
  std::string label;
  SealedCode code;

  bool operator==(const OpenedCode&) const = default;
};

// For each candidate in turn, the first envelope that its key opens, if any.
std::vector<OpenedCode> open_all_among(std::span<const SealCandidate> candidates,
                                       std::string_view text);

}  // namespace kiv::pairing
