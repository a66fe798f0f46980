/*
 * Decides whether a signed release or update set may be used, and says why not. The metadata
 * travels as a JSON string beside its signature, and the signature is checked over that exact
 * string, not over the parsed fields. A VerifyPolicy, built from the built-in keys and an optional
 * keys file, supplies the keys, revocations, channel, current version and time. Callers verify the
 * metadata first and then pass the resulting struct to the artifact checks, which compare a
 * SHA-256 digest and look at no signature themselves.
 */
#include "service/update/release.h"

#include <fmt/format.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/json/shape.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "service/update/builtin_keys.h"

namespace kiv::update {

// Tells the JSON reader how fields map to members. The static local is built once, on first use,
// and the returned reference stays valid until the program ends.
const json::Shape<SignedRelease>& shape_of(json::For<SignedRelease>) {
  static const json::Shape<SignedRelease> shape{
      json::required("metadata_json", &SignedRelease::metadata_json),
      json::required("signature_hex", &SignedRelease::signature_hex),
  };
  return shape;
}

// All fields but product_version must be present, so metadata that lacks a version or an expiry
// fails to parse instead of being judged on a default.
const json::Shape<ReleaseMetadata>& shape_of(json::For<ReleaseMetadata>) {
  static const json::Shape<ReleaseMetadata> shape{
      json::required("version", &ReleaseMetadata::version),
      json::required("channel", &ReleaseMetadata::channel),
      json::required("expires_at_ms", &ReleaseMetadata::expires_at_ms),
      json::required("key_id", &ReleaseMetadata::key_id),
      json::required("artifact_sha256", &ReleaseMetadata::artifact_sha256),
      json::required("brain_ipc_version", &ReleaseMetadata::brain_ipc_version),
      json::required("broker_resource_abi", &ReleaseMetadata::broker_resource_abi),
      json::defaulted("product_version", &ReleaseMetadata::product_version),
  };
  return shape;
}

const json::Shape<UpdateArtifactMetadata>& shape_of(json::For<UpdateArtifactMetadata>) {
  static const json::Shape<UpdateArtifactMetadata> shape{
      json::required("artifact_sha256", &UpdateArtifactMetadata::artifact_sha256),
      json::required("brain_ipc_version", &UpdateArtifactMetadata::brain_ipc_version),
      json::required("broker_resource_abi", &UpdateArtifactMetadata::broker_resource_abi),
      json::optional("asset_name", &UpdateArtifactMetadata::asset_name),
  };
  return shape;
}

const json::Shape<UpdateDocsMetadata>& shape_of(json::For<UpdateDocsMetadata>) {
  static const json::Shape<UpdateDocsMetadata> shape{
      json::required("asset_name", &UpdateDocsMetadata::asset_name),
      json::required("sha256", &UpdateDocsMetadata::sha256),
  };
  return shape;
}

// All of it is optional, and none of the checks below read it.
const json::Shape<UpdateSetProvenance>& shape_of(json::For<UpdateSetProvenance>) {
  static const json::Shape<UpdateSetProvenance> shape{
      json::optional("git_commit", &UpdateSetProvenance::git_commit),
      json::optional("git_dirty", &UpdateSetProvenance::git_dirty),
      json::optional("build_host", &UpdateSetProvenance::build_host),
      json::optional("build_timestamp_ms", &UpdateSetProvenance::build_timestamp_ms),
  };
  return shape;
}

// The artifacts map is keyed by triple, and each entry has its own digest and compatibility
// numbers; version, channel and expiry hold for the whole set.
const json::Shape<UpdateSetMetadata>& shape_of(json::For<UpdateSetMetadata>) {
  static const json::Shape<UpdateSetMetadata> shape{
      json::required("version", &UpdateSetMetadata::version),
      json::required("channel", &UpdateSetMetadata::channel),
      json::required("expires_at_ms", &UpdateSetMetadata::expires_at_ms),
      json::required("key_id", &UpdateSetMetadata::key_id),
      json::required("artifacts", &UpdateSetMetadata::artifacts),
      json::optional("provenance", &UpdateSetMetadata::provenance),
      json::defaulted("product_version", &UpdateSetMetadata::product_version),
      json::optional("docs", &UpdateSetMetadata::docs),
  };
  return shape;
}

namespace {

// The local file that adds keys, revokes key ids and may pin another channel. Each part may be
// absent, so a file can hold revocations alone.
struct ReleaseKeysFile {
  std::map<std::string, std::string> keys;
  std::set<std::string> revoked;
  std::optional<std::string> channel;
};

const json::Shape<ReleaseKeysFile>& shape_of(json::For<ReleaseKeysFile>) {
  static const json::Shape<ReleaseKeysFile> shape{
      json::defaulted("keys", &ReleaseKeysFile::keys),
      json::defaulted("revoked", &ReleaseKeysFile::revoked),
      json::optional("channel", &ReleaseKeysFile::channel),
  };
  return shape;
}

RejectReason malformed(std::string text) { return {reject::Malformed{std::move(text)}}; }

}  // namespace

// The wording for people. The final branch takes NoArtifactForPlatform by elimination, so a new
// reason needs a branch above it, here and in diagnostic.
std::string RejectReason::display() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, reject::Malformed>) {
          return "malformed release: " + r.text;
        } else if constexpr (std::is_same_v<T, reject::UnknownKey>) {
          return "unknown signing key id " + text::quote(r.key_id);
        } else if constexpr (std::is_same_v<T, reject::RevokedKey>) {
          return "revoked signing key id " + text::quote(r.key_id);
        } else if constexpr (std::is_same_v<T, reject::BadSignature>) {
          return "signature did not verify";
        } else if constexpr (std::is_same_v<T, reject::ChannelMismatch>) {
          return fmt::format("channel {} does not match pinned {}", text::quote(r.got),
                             text::quote(r.pinned));
        } else if constexpr (std::is_same_v<T, reject::Expired>) {
          return fmt::format("release metadata expired ({} > {})", r.now_ms, r.expires_at_ms);
        } else if constexpr (std::is_same_v<T, reject::Rollback>) {
          // An equal version is refused too, hence "not greater than".
          return fmt::format("rollback rejected: candidate {} not greater than current {}",
                             r.candidate, r.current);
        } else if constexpr (std::is_same_v<T, reject::ArtifactMismatch>) {
          return fmt::format("artifact digest mismatch: signed {}, actual {}", r.signed_digest,
                             r.actual);
        } else {
          return "no artifact for platform " + text::quote(r.platform);
        }
      },
      why);
}

// The structured form, with the reason's name and its fields; text taken from a release or a key
// is quoted, so odd characters stay visible as data.
std::string RejectReason::diagnostic() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, reject::Malformed>) {
          return "Malformed(" + text::quote(r.text) + ")";
        } else if constexpr (std::is_same_v<T, reject::UnknownKey>) {
          return "UnknownKey(" + text::quote(r.key_id) + ")";
        } else if constexpr (std::is_same_v<T, reject::RevokedKey>) {
          return "RevokedKey(" + text::quote(r.key_id) + ")";
        } else if constexpr (std::is_same_v<T, reject::BadSignature>) {
          return "BadSignature";
        } else if constexpr (std::is_same_v<T, reject::ChannelMismatch>) {
          return fmt::format("ChannelMismatch {{ pinned: {}, got: {} }}", text::quote(r.pinned),
                             text::quote(r.got));
        } else if constexpr (std::is_same_v<T, reject::Expired>) {
          return fmt::format("Expired {{ now_ms: {}, expires_at_ms: {} }}", r.now_ms,
                             r.expires_at_ms);
        } else if constexpr (std::is_same_v<T, reject::Rollback>) {
          return fmt::format("Rollback {{ current: {}, candidate: {} }}", r.current, r.candidate);
        } else if constexpr (std::is_same_v<T, reject::ArtifactMismatch>) {
          return fmt::format("ArtifactMismatch {{ signed: {}, actual: {} }}",
                             text::quote(r.signed_digest), text::quote(r.actual));
        } else {
          return fmt::format("NoArtifactForPlatform {{ platform: {} }}", text::quote(r.platform));
        }
      },
      why);
}

// The returned pointer refers into this object's map, so it must not outlive the metadata or a
// change to that entry.
Checked<const UpdateArtifactMetadata*> UpdateSetMetadata::artifact_for(
    std::string_view triple) const {
  const auto found = artifacts.find(std::string(triple));
  if (found == artifacts.end()) {
    return std::unexpected(RejectReason{reject::NoArtifactForPlatform{std::string(triple)}});
  }
  return &found->second;
}

// Accepts digits of either case and gives the raw bytes in a string; empty input gives an empty
// string, so callers check the length they need.
Result<std::string, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::unexpected(fmt::format("hex length {} is odd", text.size()));
  // Takes unsigned char so that bytes above 0x7f do not turn negative. The -1 marks a character
  // that is no hex digit.
  const auto nibble = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked before they are joined, so -1 never gets into the shift below. For
    // "4G" the error names 0x47, the offending byte itself.
    for (std::size_t j = i; j < i + 2; ++j) {
      if (nibble(text[j]) < 0) {
        return std::unexpected(
            fmt::format("non-hex byte {:#x}", static_cast<unsigned char>(text[j])));
      }
    }
    // For "7f" this is 7 << 4 | 15, which makes 127.
    out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

// Reports bad hex, a wrong length and bytes that are no curve point all as Malformed, with a text
// that tells them apart.
Checked<VerifyingKey> parse_verifying_key(std::string_view text) {
  const auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(malformed(bytes.error()));
  // Has to come before the copy, which writes as many bytes as were decoded into a key of fixed
  // size.
  if (bytes->size() != 32) {
    return std::unexpected(
        malformed(fmt::format("public key is {} bytes, want 32", bytes->size())));
  }
  VerifyingKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!crypto::ed25519_is_point(key)) return std::unexpected(malformed("not a curve point"));
  return key;
}

// Only parses: the fields are unproven until a signature check over the same text has passed.
Checked<ReleaseMetadata> parse_meta(std::string_view metadata_json) {
  auto meta = json::read<ReleaseMetadata>(metadata_json);
  if (!meta) return std::unexpected(malformed(meta.error().text));
  return *std::move(meta);
}

Checked<UpdateSetMetadata> parse_set_meta(std::string_view metadata_json) {
  auto meta = json::read<UpdateSetMetadata>(metadata_json);
  if (!meta) return std::unexpected(malformed(meta.error().text));
  return *std::move(meta);
}

// Only the signed side is lowered, so actual must already be lowercase, as the digests from
// sha256_hex are. Swapping the arguments would refuse a digest signed in capitals.
bool digest_matches(std::string_view signed_digest, std::string_view actual) {
  return text::ascii_lower(signed_digest) == actual;
}

namespace {

void warn_bad_key(std::string_view label) {
  os::print_to(os::Stream::err, os::compose_line(fmt::format(
                                    "RELEASE_KEY_BAD:{} — skipped (not a valid key)", label)));
}

}  // namespace

// Starts from the built-in keys and lays the keys file over them. An absent file changes nothing,
// while one that cannot be read or parsed leaves a policy without keys. Both problems are reported
// on the error stream; the caller gets a policy in either case.
VerifyPolicy VerifyPolicy::load_from(const Path& keys_file, std::uint64_t current,
                                     std::uint64_t now_ms) {
  VerifyPolicy policy;
  policy.current = current;
  policy.now_ms = now_ms;
  for (const auto& [id, hex] : builtin_release_keys()) {
    if (auto key = parse_verifying_key(hex)) {
      policy.keys[std::string(id)] = *key;
    } else {
      warn_bad_key(fmt::format("builtin:{}", id));
    }
  }
  const auto text = os::read_file_if_present(keys_file);
  // The outer result fails when reading fails; the inner optional is empty when there is no file,
  // which is a normal state.
  if (text && !*text) return policy;
  // A read error and a parse error are folded into one result, so both take the strict path below.
  auto file = text ? json::read<ReleaseKeysFile>(**text) : std::unexpected(text.error());
  if (!file) {
    os::print_to(os::Stream::err,
                 os::compose_line(fmt::format("RELEASE_KEYS_BAD:{}: {} — no release is trusted",
                                              keys_file.string(), file.error().text)));
    // Drops the built-in keys as well, since the revocations in that file could not be learned.
    // With no keys left, check_against answers UnknownKey for every release.
    policy.keys.clear();
    return policy;
  }
  for (const auto& [id, hex] : file->keys) {
    if (auto key = parse_verifying_key(hex)) {
      // Replaces a built-in key of the same id. If the file's entry is not a valid key, it is
      // skipped and the built-in one stays in force.
      policy.keys[id] = *key;
    } else {
      warn_bad_key(id);
    }
  }
  // Revocation goes by id and leaves the key in the map; check_against consults this set first.
  policy.revoked = std::move(file->revoked);
  if (file->channel) policy.channel = *file->channel;
  return policy;
}

VerifyPolicy VerifyPolicy::production(const Path& identity_dir, std::uint64_t current,
                                      std::uint64_t now_ms) {
  return load_from(identity_dir / "release-keys.json", current, now_ms);
}

std::uint64_t wall_ms() { return os::now_ms(); }

// Checks the length before verifying, so a signature that is cut short or not hex is Malformed,
// and BadSignature is kept for 64 bytes that do not fit the message and key.
Checked<> check_signature(ByteView message, std::string_view signature_hex,
                          const VerifyingKey& key) {
  const auto signature = hex_decode(signature_hex);
  if (!signature) return std::unexpected(malformed(signature.error()));
  if (signature->size() != 64) {
    return std::unexpected(
        malformed(fmt::format("signature is {} bytes, want 64", signature->size())));
  }
  if (!crypto::ed25519_verify(key, message, ByteView(*signature))) {
    return std::unexpected(RejectReason{reject::BadSignature{}});
  }
  return {};
}

// Uses the one key given and ignores the metadata's key_id, channel, expiry and version;
// plan_adapter_update relies on this.
Checked<ReleaseMetadata> verify_signature(const SignedRelease& signed_release,
                                          const VerifyingKey& key) {
  auto meta = KIV_TRY(parse_meta(signed_release.metadata_json));
  // The text was parsed first, so broken JSON is reported as Malformed even if its signature is
  // wrong too. The parsed values leave this function only when both steps pass.
  KIV_TRY(check_signature(signed_release.metadata_json, signed_release.signature_hex, key));
  return meta;
}

namespace {

// Works for a single release and for a set, as both metadata types have key_id, channel,
// expires_at_ms and version. Until the signature has passed, only key_id is used, and only to find
// the key; the other fields are judged afterwards.
template <class Meta>
Checked<> check_against(const Meta& meta, const SignedRelease& signed_release,
                        const VerifyPolicy& policy) {
  // Comes before the lookup, so a revoked id is refused while its key is still in the map, and is
  // named as revoked even when the key is not there.
  if (policy.revoked.contains(meta.key_id)) {
    return std::unexpected(RejectReason{reject::RevokedKey{meta.key_id}});
  }
  const auto key = policy.keys.find(meta.key_id);
  if (key == policy.keys.end()) {
    return std::unexpected(RejectReason{reject::UnknownKey{meta.key_id}});
  }
  KIV_TRY(check_signature(signed_release.metadata_json, signed_release.signature_hex, key->second));
  if (meta.channel != policy.channel) {
    return std::unexpected(RejectReason{reject::ChannelMismatch{policy.channel, meta.channel}});
  }
  // The moment of expiry itself still passes: with expires_at_ms at 1000, a now_ms of 1000 is
  // accepted and 1001 is not.
  if (policy.now_ms > meta.expires_at_ms) {
    return std::unexpected(RejectReason{reject::Expired{policy.now_ms, meta.expires_at_ms}});
  }
  // The version must rise. With 3 as current, 3 and 2 are refused and 4 passes; version 0 is
  // refused under any policy, as current cannot be below 0.
  if (meta.version <= policy.current) {
    return std::unexpected(RejectReason{reject::Rollback{policy.current, meta.version}});
  }
  return {};
}

// On a mismatch the error carries the signed digest as written and the computed one, so both can
// be shown.
Checked<> check_digest(std::string_view signed_digest, ByteView bytes) {
  std::string actual = crypto::sha256_hex(bytes);
  if (digest_matches(signed_digest, actual)) return {};
  return std::unexpected(
      RejectReason{reject::ArtifactMismatch{std::string(signed_digest), std::move(actual)}});
}

}  // namespace

// Returns the metadata only after the whole policy has passed, so a caller that holds the result
// need not check it again under that policy.
Checked<ReleaseMetadata> verify_metadata(const SignedRelease& signed_release,
                                         const VerifyPolicy& policy) {
  auto meta = KIV_TRY(parse_meta(signed_release.metadata_json));
  KIV_TRY(check_against(meta, signed_release, policy));
  return meta;
}

Checked<UpdateSetMetadata> verify_update_set_metadata(const SignedUpdateSet& signed_set,
                                                      const VerifyPolicy& policy) {
  auto meta = KIV_TRY(parse_set_meta(signed_set.metadata_json));
  KIV_TRY(check_against(meta, signed_set, policy));
  return meta;
}

// Takes meta at its word: the result means something only if meta came from verify_metadata or
// verify_signature.
Checked<> verify_artifact(const ReleaseMetadata& meta, ByteView bytes) {
  return check_digest(meta.artifact_sha256, bytes);
}

// A triple that the set does not list fails with NoArtifactForPlatform before any bytes are
// digested.
Checked<> verify_update_set_artifact(const UpdateSetMetadata& meta, std::string_view triple,
                                     ByteView bytes) {
  const auto* entry = KIV_TRY(meta.artifact_for(triple));
  return check_digest(entry->artifact_sha256, bytes);
}

Checked<> verify_update_set_docs(const UpdateSetMetadata& meta, ByteView bundle) {
  // A set may leave docs out and still verify; asking for them is what fails, and a null entry
  // must not reach the line below.
  if (!meta.docs) return std::unexpected(malformed("set carries no docs entry"));
  return check_digest(meta.docs->sha256, bundle);
}

}  // namespace kiv::update
