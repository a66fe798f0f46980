/*
 * Stores a staged update and the progress of applying it as separate files under one root
 * directory. The staged version, channel, hash and per-platform artifact are all reached through
 * staged_update(), which reads `release.json` again on each call and also wants an artifact on
 * disk. The metadata inside that record is itself JSON text, so it is parsed in a second step. An
 * object holds nothing but the root path, so two calls in a row can see different files.
 */
#include "service/update/release_cache.h"

#include "base/json/shape.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/ascii.h"

namespace kiv::update {

// "phase" says which alternative of the variant is stored. These names are the format on disk:
// after a renaming, records already written would read as absent. `prior_version` may be missing
// or null, and both read as no value.
const json::Tagged<AppliedRecord>& shape_of(json::For<AppliedRecord>) {
  // clang-format off
  static const json::Tagged<AppliedRecord> shape{"AppliedRecord", "phase", {
      json::when<AppliedPending>("applied-pending", {
          json::required("version", &AppliedPending::version),
          json::required("rollback_binary", &AppliedPending::rollback_binary),
          json::required("candidate_started_ms", &AppliedPending::candidate_started_ms),
          json::nullable("prior_version", &AppliedPending::prior_version)}),
      json::when<Applied>("applied", {
          json::required("version", &Applied::version)}),
      json::when<RolledBackRecord>("rolled-back", {
          json::required("quarantine_version", &RolledBackRecord::quarantine_version),
          json::required("running_version", &RolledBackRecord::running_version),
          json::required("rollback_binary", &RolledBackRecord::rollback_binary)}),
  }};
  // clang-format on
  return shape;
}

namespace {

std::optional<json::Value> read_value(const Path& path) {
  const auto text = os::read_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return *std::move(value);
}

// A member that is missing or not a string gives the same nullopt as a missing file.
std::optional<std::string> string_member(const Path& path, std::string_view name) {
  const auto value = read_value(path);
  if (!value) return std::nullopt;
  const auto text = (*value)[name].as_string();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The signature covers the exact bytes of the metadata, so the record keeps it as text and it is
// parsed only when a member is wanted.
std::optional<json::Value> metadata_value(const StagedUpdate& staged) {
  auto value = json::parse(staged.signed_release.metadata_json);
  return value ? std::optional<json::Value>(*std::move(value)) : std::nullopt;
}

// Creating the root first lets the very first record be written in a home that has no cache yet.
Result<> write_record(const Path& root, const Path& file, std::string_view bytes) {
  KIV_TRY(os::create_directories(root));
  return os::atomic_write(file, bytes);
}

}  // namespace

// Reading the member without a typed shape lets the same code serve single releases and sets.
std::optional<std::uint64_t> StagedUpdate::version() const {
  const auto meta = metadata_value(*this);
  return meta ? (*meta)["version"].as_u64() : std::nullopt;
}

std::optional<std::string> StagedUpdate::channel() const {
  const auto meta = metadata_value(*this);
  if (!meta) return std::nullopt;
  const auto text = (*meta)["channel"].as_string();
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// An empty string counts as absent here, unlike in channel().
std::optional<std::string> StagedUpdate::product_version() const {
  const auto meta = metadata_value(*this);
  if (!meta) return std::nullopt;
  const auto text = (*meta)["product_version"].as_string();
  return text && !text->empty() ? std::optional<std::string>(*text) : std::nullopt;
}

// A single release and a set use different places, so staging one removes the artifacts of the
// other. The removed platform.json makes staged_platform() read as absent. Failed removals are
// ignored, while a failed write ends the call before `release.json` is touched.
Result<> ReleaseCache::stage(const SignedRelease& signed_release, std::string_view artifact) const {
  KIV_TRY(os::create_directories(root_));
  std::ignore = os::remove_tree(root_ / "artifacts");
  std::ignore = os::remove_file_if_present(root_ / "platform.json");
  KIV_TRY(os::atomic_write(root_ / "artifact.bin", artifact));
  return os::atomic_write(root_ / "release.json", json::write_pretty(signed_release));
}

Result<> ReleaseCache::stage_update_set(const SignedUpdateSet& signed_set,
                                        const std::map<std::string, std::string>& artifacts) const {
  // This creates the root as well, being its parent.
  KIV_TRY(os::create_directories(root_ / "artifacts"));
  std::ignore = os::remove_file_if_present(root_ / "artifact.bin");
  std::ignore = os::remove_file_if_present(root_ / "platform.json");
  for (const auto& [triple, bytes] : artifacts) {
    // Writing through the same path function as the readers keeps the altered file names in step.
    KIV_TRY(os::atomic_write(artifact_path_for_platform(triple), bytes));
  }
  return os::atomic_write(root_ / "release.json", json::write_pretty(signed_set));
}

Result<> ReleaseCache::stage_docs(std::string_view bundle) const {
  return write_record(root_, docs_bundle_path(), bundle);
}

std::optional<StagedUpdate> ReleaseCache::staged_update() const {
  const auto text = os::read_file(root_ / "release.json");
  if (!text) return std::nullopt;
  // A set's record is read as a SignedRelease too; which of the two it is shows only in the
  // metadata.
  auto signed_release = json::read<SignedRelease>(*text);
  if (!signed_release) return std::nullopt;
  const auto set = json::read<UpdateSetMetadata>(signed_release->metadata_json);
  // Metadata that does not read as a set's is taken for a single release, whose artifact has a
  // fixed name.
  if (!set) {
    if (!os::link_info(root_ / "artifact.bin")) return std::nullopt;
    return StagedUpdate{StagedUpdate::Kind::single, *std::move(signed_release)};
  }
  // One artifact on disk is enough, whichever platform it is for. Only its presence is tested, not
  // its content, so loading the artifact of another triple can still fail.
  for (const auto& [triple, entry] : set->artifacts) {
    if (os::link_info(artifact_path_for_platform(triple))) {
      return StagedUpdate{StagedUpdate::Kind::set, *std::move(signed_release)};
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ReleaseCache::staged_version() const {
  const auto staged = staged_update();
  return staged ? staged->version() : std::nullopt;
}

std::optional<std::string> ReleaseCache::staged_channel() const {
  const auto staged = staged_update();
  return staged ? staged->channel() : std::nullopt;
}

std::optional<std::string> ReleaseCache::staged_platform() const {
  return string_member(root_ / "platform.json", "platform");
}

Result<std::string> ReleaseCache::load_artifact() const {
  return os::read_file(root_ / "artifact.bin");
}

// Other characters, slashes included, become underscores, so the result is always one file name
// inside the directory: "../a b" gives ".._a_b.bin".
Path ReleaseCache::artifact_path_for_platform(std::string_view triple) const {
  std::string name(triple);
  for (char& c : name) {
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') c = '_';
  }
  return root_ / "artifacts" / (name + ".bin");
}

// A single release has one artifact for whoever asks, so the triple is ignored for it.
Result<std::string> ReleaseCache::load_artifact_for_platform(std::string_view triple) const {
  const auto staged = staged_update();
  if (!staged) return fail(ErrorKind::not_found, "no complete staged update");
  if (staged->kind == StagedUpdate::Kind::single) return load_artifact();
  return os::read_file(artifact_path_for_platform(triple));
}

// Gives nullopt unless the staged version is exactly the one asked for, so a caller cannot take
// the digest of a newer staging for its own. A set must also have an entry for this platform.
std::optional<std::string> ReleaseCache::staged_artifact_hash(std::uint64_t version) const {
  const auto staged = staged_update();
  if (!staged) return std::nullopt;
  std::string digest;
  if (staged->kind == StagedUpdate::Kind::set) {
    const auto meta = json::read<UpdateSetMetadata>(staged->signed_release.metadata_json);
    if (!meta || meta->version != version) return std::nullopt;
    const auto entry = meta->artifacts.find(std::string(this_triple));
    if (entry == meta->artifacts.end()) return std::nullopt;
    digest = entry->second.artifact_sha256;
  } else {
    const auto meta = json::read<ReleaseMetadata>(staged->signed_release.metadata_json);
    if (!meta || meta->version != version) return std::nullopt;
    digest = meta->artifact_sha256;
  }
  // Signed metadata may spell the hex in either case; lower case lets callers compare it as plain
  // text.
  return text::ascii_lower(digest);
}

std::optional<std::string> ReleaseCache::staged_docs() const {
  auto bytes = os::read_file(docs_bundle_path());
  return bytes ? std::optional<std::string>(*std::move(bytes)) : std::nullopt;
}

void ReleaseCache::clear_staged_docs() const { std::ignore = os::remove_file(docs_bundle_path()); }

Result<> ReleaseCache::record_applied_state(const AppliedRecord& record) const {
  return write_record(root_, root_ / "applied-state.json", json::write(record));
}

// A record with an unknown phase also reads as absent, not as an error.
std::optional<AppliedRecord> ReleaseCache::applied_state() const {
  const auto text = os::read_file(root_ / "applied-state.json");
  if (!text) return std::nullopt;
  auto record = json::read<AppliedRecord>(*text);
  return record ? std::optional<AppliedRecord>(*std::move(record)) : std::nullopt;
}

// Kept in a file of its own, apart from `applied-state.json`; neither write updates the other.
// Version 8 is stored as an object with the single member "version".
Result<> ReleaseCache::record_applied(std::uint64_t version) const {
  json::Object object;
  object.append("version", version);
  return write_record(root_, root_ / "applied.json", json::write(json::Value(std::move(object))));
}

std::optional<std::uint64_t> ReleaseCache::applied_version() const {
  const auto value = read_value(root_ / "applied.json");
  return value ? (*value)["version"].as_u64() : std::nullopt;
}

Result<> ReleaseCache::record_last_outcome(std::string_view outcome) const {
  json::Object object;
  object.append("outcome", std::string(outcome));
  return write_record(root_, root_ / "last-outcome.json",
                      json::write(json::Value(std::move(object))));
}

std::optional<std::string> ReleaseCache::last_outcome() const {
  return string_member(root_ / "last-outcome.json", "outcome");
}

}  // namespace kiv::update
