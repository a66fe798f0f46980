#include "app/cli/update/fetch.h"

#include <stdlib.h>

#include <chrono>
#include <map>

#include "app/cli/output.h"
#include "base/json/json.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/utf8.h"
#include "core/adapter/bounded_command.h"
#include "core/adapter/repository.h"
#include "service/update/builtin_keys.h"
#include "service/update/plan.h"
#include "service/update/release_asset.h"
#include "service/update/release_cache.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;

// A directory of our own, which no other user can have made beforehand.
class ScratchDir {
 public:
  static Result<ScratchDir> make() {
    const std::string base = os::env_nonempty("TMPDIR").value_or("/tmp");
    std::string pattern = base + "/kiv-update-fetch-XXXXXX";
    if (!::mkdtemp(pattern.data())) return fail(os_error());
    return ScratchDir(Path(pattern));
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~ScratchDir() {
    if (!path_.empty()) std::ignore = os::remove_tree(path_);
  }
  const Path& path() const { return path_; }

 private:
  explicit ScratchDir(Path path) : path_(std::move(path)) {}
  Path path_;
};

bool gh_ready() {
  const auto ran = adapter::run_bounded_command("gh auth status", {}, {.budget = 10s});
  if (!ran && ran.error().kind == adapter::RuntimeErrorKind::program_missing) {
    os::eprintln(
        "UPDATE_FETCH_REJECTED:GhCliRequired — the release channel is private and kiv fetches "
        "releases through the GitHub CLI (gh). Install it:\n  sudo apt install gh   (or your "
        "distro's package manager)\nthen authenticate:  gh auth login");
    return false;
  }
  if (!ran || !ran->success()) {
    os::eprintln(
        "UPDATE_FETCH_REJECTED:GhAuthRequired — the gh CLI is installed but not authenticated. "
        "Run `gh auth login` with an account that can read the release channel.");
    return false;
  }
  return true;
}

Result<adapter::Repository> release_repository() {
  const auto chosen = os::env_text("KIV_INSTALL_REPO");
  if (!chosen && update::default_release_repository().empty()) {
    return fail("this build names none; set KIV_INSTALL_REPO to the owner/name that publishes it");
  }
  return adapter::Repository::parse(chosen ? *chosen
                                           : std::string(update::default_release_repository()));
}

// The release's assets, each downloaded into a scratch directory that the fetch owns.
struct Source {
  const adapter::Repository& repository;
  const std::optional<std::string>& tag;
  const ScratchDir& scratch;

  Result<std::string> download(const std::string& asset) const {
    return update::fetch_release_asset_bytes(repository, tag, asset, update::EffectiveTransport::Gh,
                                             scratch.path());
  }
};

Step<std::optional<std::string>> chosen_tag(const FetchOptions& options) {
  if (!options.tag) return std::nullopt;
  auto checked = update::checked_tag(*options.tag);
  if (!checked) return fail(failed("UPDATE_FETCH_FAIL: {}", checked.error()));
  return *std::move(checked);
}

// A set no newer than the one staged on its channel is refused as a rollback.
Step<update::VerifyPolicy> fetch_policy(const Home& home, const update::ReleaseCache& cache,
                                        const FetchOptions& options) {
  auto policy = update::VerifyPolicy::production(home.identity_dir(), 0, update::wall_ms());
  if (cache.staged_channel() == policy.channel) policy.current = cache.staged_version().value_or(0);
  if (options.channel) policy.channel = *options.channel;
  if (policy.keys.empty()) return fail(failed("UPDATE_FETCH_FAIL: no trusted release keys"));
  return policy;
}

Step<update::SignedUpdateSet> fetch_set(const Source& source) {
  const auto set_text = source.download("update-set.json");
  if (!set_text || !text::is_valid_utf8(*set_text)) {
    return fail(failed(
        "UPDATE_FETCH_FAIL: update-set.json from {}: {}\n(no platform-safe update set at this "
        "release — it may predate v0.3.2; use the installer for cross-version updates)",
        source.repository.str(), set_text ? "not UTF-8" : set_text.error().text));
  }
  auto signed_set = json::read<update::SignedUpdateSet>(*set_text);
  if (!signed_set)
    return fail(failed("UPDATE_FETCH_FAIL: bad update-set.json: {}", signed_set.error()));
  return *std::move(signed_set);
}

// A set refused as a rollback may be the one already downloaded or installed, which is no failure.
std::optional<int> answer_to_rollback(const Home& home, const update::ReleaseCache& cache,
                                      const FetchOptions& options, int (*apply)(const Home&),
                                      const update::reject::Rollback& rollback) {
  const std::uint64_t candidate = rollback.candidate;
  const auto applied = cache.applied_version();
  if (cache.staged_version() == candidate && (!applied || *applied < candidate)) {
    if (options.apply) return apply(home);
    os::println("Update (counter {}) is already downloaded. Run `kiv update apply` to install it.",
                candidate);
    return 0;
  }
  if (applied && *applied >= candidate) {
    os::println("Already up to date (counter {}).", candidate);
    return 0;
  }
  return std::nullopt;
}

// Each platform's executable, by its triple, every one matched against the set.
Step<std::map<std::string, std::string>> fetch_artifacts(const Source& source,
                                                         const update::UpdateSetMetadata& meta) {
  std::map<std::string, std::string> artifacts;
  for (const auto& [triple, entry] : meta.artifacts) {
    if (!entry.asset_name) {
      return fail(failed("UPDATE_FETCH_FAIL: set artifact for {} has no asset_name", triple));
    }
    const auto asset = update::checked_asset(*entry.asset_name);
    if (!asset) return fail(failed("UPDATE_FETCH_FAIL: {}", asset.error()));
    os::eprintln("  fetching {} ({})…", *asset, triple);
    auto bytes = source.download(*asset);
    if (!bytes) {
      return fail(failed("UPDATE_FETCH_FAIL: {} from {}: {}", *asset, source.repository.str(),
                         bytes.error()));
    }
    if (auto matched = update::verify_update_set_artifact(meta, triple, *bytes); !matched) {
      return fail(failed("UPDATE_FETCH_REJECTED: {}", matched.error().display()));
    }
    artifacts.emplace(triple, *std::move(bytes));
  }
  return artifacts;
}

// The manual is staged beside the set when it can be. When it cannot, the set is staged without it
// and the next fetch tries again.
void stage_docs(const Source& source, const update::ReleaseCache& cache,
                const update::UpdateSetMetadata& meta) {
  if (!meta.docs) return;
  const auto asset = update::checked_asset(meta.docs->asset_name);
  os::eprintln("  fetching {} (docs bundle)…", meta.docs->asset_name);
  const auto bundle =
      asset ? source.download(*asset) : Result<std::string>(std::unexpected(asset.error()));
  if (!bundle) {
    os::eprintln("UPDATE_DOCS_SKIPPED: {} from {}: {} — docs retry next fetch",
                 meta.docs->asset_name, source.repository.str(), bundle.error());
  } else if (auto matched = update::verify_update_set_docs(meta, *bundle); !matched) {
    os::eprintln("UPDATE_DOCS_SKIPPED: {} — docs retry next fetch", matched.error().display());
  } else if (auto staged = cache.stage_docs(*bundle); !staged) {
    os::eprintln("UPDATE_DOCS_SKIPPED: stage: {} — docs retry next fetch", staged.error());
  }
}

Step<> stage_set(const update::ReleaseCache& cache, const update::SignedUpdateSet& signed_set,
                 const update::VerifyPolicy& policy,
                 const std::map<std::string, std::string>& artifacts) {
  const auto own = artifacts.find(std::string(update::this_triple));
  if (own == artifacts.end()) {
    return fail(failed("UPDATE_FETCH_REJECTED:NoArtifactForPlatform(\"{}\")", update::this_triple));
  }
  const auto plan = update::plan_verified_update_set(update::this_build, signed_set,
                                                     update::this_triple, own->second, policy);
  if (!plan) return fail(failed("UPDATE_FETCH_REJECTED: {}", plan.error().display()));
  if (auto staged = cache.stage_update_set(signed_set, artifacts); !staged) {
    return fail(failed("UPDATE_FETCH_FAIL: stage: {}", staged.error()));
  }
  return {};
}

Step<int> fetch_and_stage(const Home& home, const FetchOptions& options,
                          int (*apply)(const Home&)) {
  const auto repository = release_repository();
  if (!repository) {
    return fail(failed("UPDATE_FETCH_FAIL: release repository: {}", repository.error()));
  }
  const auto tag = KIV_TRY(chosen_tag(options));
  if (!gh_ready()) return fail(1);
  const auto cache = update::ReleaseCache::of_home(home.root());
  const auto policy = KIV_TRY(fetch_policy(home, cache, options));

  os::eprintln("Fetching update set from {}…", repository->str());
  const auto scratch = ScratchDir::make();
  if (!scratch) return fail(failed("UPDATE_FETCH_FAIL: scratch directory: {}", scratch.error()));
  const Source source{.repository = *repository, .tag = tag, .scratch = *scratch};
  const auto signed_set = KIV_TRY(fetch_set(source));
  const auto meta = update::verify_update_set_metadata(signed_set, policy);
  if (!meta) {
    if (const auto* rollback = std::get_if<update::reject::Rollback>(&meta.error().why)) {
      if (const auto status = answer_to_rollback(home, cache, options, apply, *rollback)) {
        return *status;
      }
    }
    return fail(failed("UPDATE_FETCH_REJECTED: {}", meta.error().display()));
  }
  const auto artifacts = KIV_TRY(fetch_artifacts(source, *meta));
  stage_docs(source, cache, *meta);
  KIV_TRY(stage_set(cache, signed_set, policy, artifacts));
  const auto version = cache.staged_version();
  os::println("UPDATE_STAGED:{} (set, {} platforms, from {}) — run `kiv update apply` to apply",
              version ? fmt::to_string(*version) : "?", meta->artifacts.size(), repository->str());
  return options.apply ? apply(home) : 0;
}

}  // namespace

int update_fetch(const Home& home, const FetchOptions& options, int (*apply)(const Home&)) {
  return status_of(fetch_and_stage(home, options, apply));
}

}  // namespace kiv::cli
