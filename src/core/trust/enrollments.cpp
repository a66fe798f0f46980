/*
 * Holds the enrollment records, adds new ones and checks signatures. Minting validates a record
 * and appends it to the store in memory, so writing the store out is left to the caller. Minting
 * and merging both ask `find` whether the node and subnet are taken; minting refuses then, and
 * merging hands the row found to `merge_first_wins`. Signature checks never look in the store: the
 * caller passes the key and the backend kind, as from a record it has found.
 */
#include "core/trust/enrollments.h"

#include "base/crypto/rsa.h"
#include "base/json/shape.h"
#include "base/text/encoding.h"
#include "core/trust/find_row.h"

namespace kiv::trust {
namespace {

constexpr std::size_t short_node_length = 8;

// Empty text fails too, and so do capitals: "ab12" passes and "AB12" does not. `find` compares
// nodes byte for byte, so one key must have one spelling.
bool is_lower_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The length is checked first, so "abc" is reported as odd-length. Any error of the decoder itself
// is replaced by one fixed text.
Result<std::string> decode_material(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail("odd-length hex");
  Result<std::string> bytes = text::hex_decode(hex);
  if (!bytes) return fail("invalid digit found in string");
  return bytes;
}

// Fails when the key or the signature cannot be read at all.
Result<bool> is_rsa_signed(std::string_view pubkey_hex, std::string_view message,
                           std::string_view signature_hex) {
  const std::string key = KIV_TRY(decode_material(pubkey_hex));
  const std::string signature = KIV_TRY(decode_material(signature_hex));
  // A false result passes through unchanged and means a signature that does not match. An error
  // means that no check took place, and the caller reports it differently.
  Result<bool> verified = crypto::rsa_verify_sha256(key, message, signature);
  if (!verified) return fail("not a DER SubjectPublicKeyInfo ({})", verified.error());
  return verified;
}

}  // namespace

json::Store EnrollStore::file(const Home& home) {
  return {.path = home.enrollments_file(), .names_file = true};
}

// The pointer leads into `records`, so it may dangle once a row is added.
const EnrollmentRecord* EnrollStore::find(std::string_view node, std::string_view subnet) const {
  return find_row(records, [&](const EnrollmentRecord& record) {
    return record.node == node && record.subnet == subnet;
  });
}

RecordMerge EnrollStore::merge_record(const EnrollmentRecord& record) {
  return merge_first_wins(records, find(record.node, record.subnet), record);
}

Result<EnrollmentRecord, EnrollMintError> mint_enrollment(EnrollStore& store,
                                                          const EnrollmentRecord& record) {
  // The first rule broken names the refusal, and the store is untouched until all of them hold.
  // "0a1b2c3d" passes here; "0A1B2C3D" and "0a1b2c3" do not.
  if (record.node.size() != short_node_length || !is_lower_hex(record.node)) {
    return fail(EnrollRefusal::node_not_short_hex,
                "the node half must be the node-key short hex ({} lowercase hex chars), got '{}'",
                short_node_length, record.node);
  }
  if (record.subnet.empty()) {
    return fail(EnrollRefusal::no_subnet, "refusing an enrollment scoped to no subnet");
  }
  if (!is_lower_hex(record.pubkey_hex)) {
    return fail(EnrollRefusal::pubkey_not_hex, "the pubkey must be non-empty lowercase hex");
  }
  // The key plays no part in this search. A node may enroll again in another subnet, but not in
  // the same one with a new key.
  if (const EnrollmentRecord* existing = store.find(record.node, record.subnet)) {
    return fail(EnrollRefusal::already_enrolled,
                "this node x subnet is already enrolled (pubkey {}); records are immutable in v1 — "
                "re-enrollment or revocation needs an operator ruling",
                existing->pubkey_hex);
  }
  return store.records.emplace_back(record);
}

Result<void, SigVerifyRefusal> verify_backend_signature(std::string_view backend_kind,
                                                        std::string_view pubkey_hex,
                                                        std::string_view message,
                                                        std::string_view signature_hex) {
  // Compared before anything is decoded, so an unknown kind is reported as such even if the key is
  // unreadable.
  if (backend_kind != backend_hello_kcm_rs256) {
    return fail(SigRefusal::unknown_backend,
                "no verifier for backend kind '{}' — a newer kiv knows this backend", backend_kind);
  }
  // Three outcomes come back: an error, when the key or the signature cannot be read, false for a
  // mismatch, and true. Only the last gives success.
  const Result<bool> is_signed = is_rsa_signed(pubkey_hex, message, signature_hex);
  if (!is_signed) {
    return fail(SigRefusal::unverifiable_key, "unverifiable key material: {}", is_signed.error());
  }
  if (!*is_signed) return fail(SigRefusal::bad_signature, "the signature does not verify");
  return {};
}

const json::Shape<EnrollmentRecord>& shape_of(json::For<EnrollmentRecord>) {
  // Built on the first call and shared from then on; the language runs this once even when threads
  // race for it.
  static const json::Shape<EnrollmentRecord> shape{
      json::required("pubkey_hex", &EnrollmentRecord::pubkey_hex),
      json::required("node", &EnrollmentRecord::node),
      json::required("subnet", &EnrollmentRecord::subnet),
      json::required("enrolled_at", &EnrollmentRecord::enrolled_at),
      json::required("backend_kind", &EnrollmentRecord::backend_kind),
  };
  return shape;
}

const json::Shape<EnrollStore>& shape_of(json::For<EnrollStore>) {
  static const json::Shape<EnrollStore> shape{json::defaulted("records", &EnrollStore::records)};
  return shape;
}

}  // namespace kiv::trust
