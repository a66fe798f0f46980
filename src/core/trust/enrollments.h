// An enrollment binds a security key to one node in one subnet, for good. The signatures of that
// node's seals are checked against it. Kept in identity/trust/enrollments.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/record_merge.h"
#include "core/trust/stored.h"

namespace kiv::trust {

// The one backend whose signatures can be checked: RSA, PKCS#1 v1.5 with SHA-256.
inline constexpr std::string_view backend_hello_kcm_rs256 = "hello-kcm-rs256";

// Minting checks the members; reading does not.
struct EnrollmentRecord {
  std::string pubkey_hex;  // A DER SubjectPublicKeyInfo.
  std::string node;        // The short form of its key.
  std::string subnet;
  std::uint64_t enrolled_at = 0;  // Unix milliseconds.
  std::string backend_kind;

  bool operator==(const EnrollmentRecord&) const = default;
};

struct EnrollStore : Stored<EnrollStore> {
  static json::Store file(const Home& home);

  std::vector<EnrollmentRecord> records;  // In the order they came.

  const EnrollmentRecord* find(std::string_view node, std::string_view subnet) const;
  RecordMerge merge_record(const EnrollmentRecord& record);
};

enum class EnrollRefusal { node_not_short_hex, no_subnet, pubkey_not_hex, already_enrolled };
using EnrollMintError = ErrorOf<EnrollRefusal>;

// Checks the record and adds it. A second one for the node and subnet is refused, even if it is the
// same.
Result<EnrollmentRecord, EnrollMintError> mint_enrollment(EnrollStore& store,
                                                          const EnrollmentRecord& record);

enum class SigRefusal { unknown_backend, unverifiable_key, bad_signature };
using SigVerifyRefusal = ErrorOf<SigRefusal>;

Result<void, SigVerifyRefusal> verify_backend_signature(std::string_view backend_kind,
                                                        std::string_view pubkey_hex,
                                                        std::string_view message,
                                                        std::string_view signature_hex);

const json::Shape<EnrollmentRecord>& shape_of(json::For<EnrollmentRecord>);
const json::Shape<EnrollStore>& shape_of(json::For<EnrollStore>);

}  // namespace kiv::trust
