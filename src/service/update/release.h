// The records in which a release travels, the keys that may sign one, and the checks that decide
// whether a release is trusted. Every refusal is one RejectReason; nothing here prints a verdict.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "base/text/bytes.h"
#include "base/text/result.h"

namespace kiv::update {

// The platform of this build, wherever a text, URL or archive names one.
inline constexpr std::string_view this_triple = "x86_64-unknown-linux-gnu";

// The envelope of both kinds: the signature covers exactly the bytes of `metadata_json`.
struct SignedRelease {
  std::string metadata_json;
  std::string signature_hex;
};
using SignedUpdateSet = SignedRelease;

struct ReleaseMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::string product_version;
};

struct UpdateArtifactMetadata {
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::optional<std::string> asset_name;
};

struct UpdateDocsMetadata {
  std::string asset_name;
  std::string sha256;
};

struct UpdateSetProvenance {
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::optional<std::string> build_host;
  std::optional<std::uint64_t> build_timestamp_ms;
};

namespace reject {
struct Malformed {
  std::string text;
};
struct UnknownKey {
  std::string key_id;
};
struct RevokedKey {
  std::string key_id;
};
struct BadSignature {};
struct ChannelMismatch {
  std::string pinned, got;
};
struct Expired {
  std::uint64_t now_ms = 0, expires_at_ms = 0;
};
struct Rollback {
  std::uint64_t current = 0, candidate = 0;
};
struct ArtifactMismatch {
  std::string signed_digest, actual;
};
struct NoArtifactForPlatform {
  std::string platform;
};
}  // namespace reject

struct RejectReason {
  std::variant<reject::Malformed, reject::UnknownKey, reject::RevokedKey, reject::BadSignature,
               reject::ChannelMismatch, reject::Expired, reject::Rollback, reject::ArtifactMismatch,
               reject::NoArtifactForPlatform>
      why;

  // "signature did not verify", as verdict lines carry it.
  std::string display() const;
  // "Expired { now_ms: 5, expires_at_ms: 3 }", for the installer's refusals.
  std::string diagnostic() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(why);
  }
};

template <class T = void>
using Checked = Result<T, RejectReason>;

struct UpdateSetMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::map<std::string, UpdateArtifactMetadata> artifacts;
  std::optional<UpdateSetProvenance> provenance;
  std::string product_version;
  std::optional<UpdateDocsMetadata> docs;

  Checked<const UpdateArtifactMetadata*> artifact_for(std::string_view triple) const;
};

const json::Shape<SignedRelease>& shape_of(json::For<SignedRelease>);
const json::Shape<ReleaseMetadata>& shape_of(json::For<ReleaseMetadata>);
const json::Shape<UpdateArtifactMetadata>& shape_of(json::For<UpdateArtifactMetadata>);
const json::Shape<UpdateDocsMetadata>& shape_of(json::For<UpdateDocsMetadata>);
const json::Shape<UpdateSetProvenance>& shape_of(json::For<UpdateSetProvenance>);
const json::Shape<UpdateSetMetadata>& shape_of(json::For<UpdateSetMetadata>);

// "hex length 3 is odd", "non-hex byte 0x7a".
Result<std::string, std::string> hex_decode(std::string_view text);
using VerifyingKey = ByteArray<32>;
Checked<VerifyingKey> parse_verifying_key(std::string_view text);
Checked<ReleaseMetadata> parse_meta(std::string_view metadata_json);
Checked<UpdateSetMetadata> parse_set_meta(std::string_view metadata_json);
// Ignoring ASCII case, as every digest of a release is compared.
bool digest_matches(std::string_view signed_digest, std::string_view actual);

struct VerifyPolicy {
  std::string channel = "stable";
  std::map<std::string, VerifyingKey> keys;
  std::set<std::string> revoked;
  std::uint64_t current = 0;
  std::uint64_t now_ms = 0;  // 0: nothing expires.

  // The built-in keys and the file's. An absent file adds nothing; a file that cannot be read or
  // understood is reported on standard error and leaves no key trusted, so that a damaged file
  // never trusts a key that it revoked.
  static VerifyPolicy load_from(const Path& keys_file, std::uint64_t current, std::uint64_t now_ms);
  static VerifyPolicy production(const Path& identity_dir, std::uint64_t current,
                                 std::uint64_t now_ms);
};

// The wall clock in milliseconds, 0 before the epoch.
std::uint64_t wall_ms();

Checked<> check_signature(ByteView message, std::string_view signature_hex,
                          const VerifyingKey& key);
inline Checked<> verify_detached(ByteView message, std::string_view signature_hex,
                                 const VerifyingKey& key) {
  return check_signature(message, signature_hex, key);
}
Checked<ReleaseMetadata> verify_signature(const SignedRelease& signed_release,
                                          const VerifyingKey& key);
Checked<ReleaseMetadata> verify_metadata(const SignedRelease& signed_release,
                                         const VerifyPolicy& policy);
Checked<UpdateSetMetadata> verify_update_set_metadata(const SignedUpdateSet& signed_set,
                                                      const VerifyPolicy& policy);
Checked<> verify_artifact(const ReleaseMetadata& meta, ByteView bytes);
Checked<> verify_update_set_artifact(const UpdateSetMetadata& meta, std::string_view triple,
                                     ByteView bytes);
Checked<> verify_update_set_docs(const UpdateSetMetadata& meta, ByteView bundle);

}  // namespace kiv::update
