// A seal certifies that a person stood behind a piece of content. Whoever holds the content can
// check it against the seal's short token. All that this node knows are in
// identity/trust/seals.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/record_merge.h"
#include "core/trust/stored.h"

namespace kiv::trust {

// How the person showed their presence.
inline constexpr std::string_view ceremony_totp = "totp";
inline constexpr std::string_view ceremony_fido2 = "fido2";

// Minting checks the members; reading does not.
struct SealRecord {
  std::string token;
  std::string content_hash;
  std::string minter;           // subnet:endpoint@node
  std::uint64_t minted_at = 0;  // Unix milliseconds.
  std::string ceremony_kind;
  std::optional<std::string> signature_hex;  // Of a fido2 seal, over its signing payload.

  // The subnet that the minter names, whose members the seal is sent to.
  std::optional<SubnetName> binding_subnet() const;

  bool operator==(const SealRecord&) const = default;
};

struct SealStore : Stored<SealStore> {
  static json::Store file(const Home& home);

  std::vector<SealRecord> records;  // In the order they came.

  const SealRecord* find(std::string_view token) const;
  RecordMerge merge_record(const SealRecord& record);
};

enum class SealRefusal { empty_content, unqualified_minter };
using SealMintError = ErrorOf<SealRefusal>;

// Both add a record under a fresh token. A refusal leaves the store as it was.
Result<SealRecord, SealMintError> mint_seal(SealStore& store, std::string_view content,
                                            std::string_view minter, std::string_view ceremony_kind,
                                            std::uint64_t minted_at);
Result<SealRecord, SealMintError> mint_seal_fido2(SealStore& store, std::string_view content,
                                                  std::string_view minter, std::uint64_t minted_at,
                                                  std::string_view signature_hex);

// Ten random characters, none of which is easily taken for another.
std::string mint_token();
// 8 to 10 such characters.
bool is_well_formed_token(std::string_view text);

std::string content_hash_hex(std::string_view content);
// What the security key signs.
std::string fido2_signing_payload(std::string_view content_hash, std::string_view minter,
                                  std::uint64_t minted_at);

const json::Shape<SealRecord>& shape_of(json::For<SealRecord>);
const json::Shape<SealStore>& shape_of(json::For<SealStore>);

}  // namespace kiv::trust
