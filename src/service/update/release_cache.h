// The node's release cache, `<home>/releases`: what is staged to apply, and where the last apply
// stands. Readers never fail: anything missing or unreadable reads as absent. Nothing locks; every
// file is replaced whole, and `release.json` is written after the artifacts it names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/os/path.h"
#include "base/text/result.h"
#include "service/update/release.h"

namespace kiv::update {

struct AppliedPending {
  std::uint64_t version = 0;
  std::string rollback_binary;
  std::uint64_t candidate_started_ms = 0;
  std::optional<std::uint64_t> prior_version;
  bool operator==(const AppliedPending&) const = default;
};
struct Applied {
  std::uint64_t version = 0;
  bool operator==(const Applied&) const = default;
};
struct RolledBackRecord {
  std::uint64_t quarantine_version = 0;
  std::uint64_t running_version = 0;
  std::string rollback_binary;
  bool operator==(const RolledBackRecord&) const = default;
};
using AppliedRecord = std::variant<AppliedPending, Applied, RolledBackRecord>;

struct StagedUpdate {
  enum class Kind { single, set };
  Kind kind = Kind::single;
  SignedRelease signed_release;

  std::optional<std::uint64_t> version() const;
  std::optional<std::string> channel() const;
  std::optional<std::string> product_version() const;
};

class ReleaseCache {
 public:
  explicit ReleaseCache(Path root) : root_(std::move(root)) {}
  static ReleaseCache of_home(const Path& home_root) {
    return ReleaseCache(home_root / "releases");
  }

  const Path& root() const { return root_; }

  Result<> stage(const SignedRelease& signed_release, std::string_view artifact) const;
  // Writes the artifacts by triple, then the record. Artifacts of other triples stay.
  Result<> stage_update_set(const SignedUpdateSet& signed_set,
                            const std::map<std::string, std::string>& artifacts) const;
  Result<> stage_docs(std::string_view bundle) const;

  std::optional<StagedUpdate> staged_update() const;
  std::optional<std::uint64_t> staged_version() const;
  std::optional<std::string> staged_channel() const;
  std::optional<std::string> staged_platform() const;
  Result<std::string> load_artifact() const;
  Path artifact_path_for_platform(std::string_view triple) const;
  Result<std::string> load_artifact_for_platform(std::string_view triple) const;
  // The digest that the staged metadata signs for this platform, in lower case; never computed.
  std::optional<std::string> staged_artifact_hash(std::uint64_t version) const;
  std::optional<std::string> staged_docs() const;
  Path docs_bundle_path() const { return root_ / "docs.tar.gz"; }
  void clear_staged_docs() const;

  Result<> record_applied_state(const AppliedRecord& record) const;
  std::optional<AppliedRecord> applied_state() const;
  Result<> record_applied(std::uint64_t version) const;
  std::optional<std::uint64_t> applied_version() const;
  Result<> record_last_outcome(std::string_view outcome) const;
  std::optional<std::string> last_outcome() const;

 private:
  Path root_;
};

}  // namespace kiv::update
