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

}  // namespace

int update_fetch(const Home& home, const FetchOptions& options, int (*apply)(const Home&)) {
  const auto repository = release_repository();
  if (!repository) return failed("UPDATE_FETCH_FAIL: release repository: {}", repository.error());
  std::optional<std::string> tag;
  if (options.tag) {
    auto checked = update::checked_tag(*options.tag);
    if (!checked) return failed("UPDATE_FETCH_FAIL: {}", checked.error());
    tag = *std::move(checked);
  }
  if (!gh_ready()) return 1;
  const auto cache = update::ReleaseCache::of_home(home.root());
  auto policy = update::VerifyPolicy::production(home.identity_dir(), 0, update::wall_ms());
  if (cache.staged_channel() == policy.channel) policy.current = cache.staged_version().value_or(0);
  if (options.channel) policy.channel = *options.channel;
  if (policy.keys.empty()) return failed("UPDATE_FETCH_FAIL: no trusted release keys");

  os::eprintln("Fetching update set from {}…", repository->str());
  const auto scratch = ScratchDir::make();
  if (!scratch) return failed("UPDATE_FETCH_FAIL: scratch directory: {}", scratch.error());
  const auto download = [&](const std::string& asset) {
    return update::fetch_release_asset_bytes(*repository, tag, asset,
                                             update::EffectiveTransport::Gh, scratch->path());
  };
  const auto set_text = download("update-set.json");
  if (!set_text || !text::is_valid_utf8(*set_text)) {
    return failed(
        "UPDATE_FETCH_FAIL: update-set.json from {}: {}\n(no platform-safe update set at this "
        "release — it may predate v0.3.2; use the installer for cross-version updates)",
        repository->str(), set_text ? "not UTF-8" : set_text.error().text);
  }
  const auto signed_set = json::read<update::SignedUpdateSet>(*set_text);
  if (!signed_set) return failed("UPDATE_FETCH_FAIL: bad update-set.json: {}", signed_set.error());
  const auto meta = update::verify_update_set_metadata(*signed_set, policy);
  if (!meta) {
    if (const auto* rollback = std::get_if<update::reject::Rollback>(&meta.error().why)) {
      const std::uint64_t candidate = rollback->candidate;
      const auto applied = cache.applied_version();
      if (cache.staged_version() == candidate && (!applied || *applied < candidate)) {
        if (options.apply) return apply(home);
        os::println(
            "Update (counter {}) is already downloaded. Run `kiv update apply` to install "
            "it.",
            candidate);
        return 0;
      }
      if (applied && *applied >= candidate) {
        os::println("Already up to date (counter {}).", candidate);
        return 0;
      }
    }
    return failed("UPDATE_FETCH_REJECTED: {}", meta.error().display());
  }

  std::map<std::string, std::string> artifacts;
  for (const auto& [triple, entry] : meta->artifacts) {
    if (!entry.asset_name)
      return failed("UPDATE_FETCH_FAIL: set artifact for {} has no asset_name", triple);
    const auto asset = update::checked_asset(*entry.asset_name);
    if (!asset) return failed("UPDATE_FETCH_FAIL: {}", asset.error());
    os::eprintln("  fetching {} ({})…", *asset, triple);
    auto bytes = download(*asset);
    if (!bytes) {
      return failed("UPDATE_FETCH_FAIL: {} from {}: {}", *asset, repository->str(), bytes.error());
    }
    if (auto matched = update::verify_update_set_artifact(*meta, triple, *bytes); !matched) {
      return failed("UPDATE_FETCH_REJECTED: {}", matched.error().display());
    }
    artifacts.emplace(triple, *std::move(bytes));
  }
  if (meta->docs) {
    const auto asset = update::checked_asset(meta->docs->asset_name);
    os::eprintln("  fetching {} (docs bundle)…", meta->docs->asset_name);
    const auto bundle =
        asset ? download(*asset) : Result<std::string>(std::unexpected(asset.error()));
    if (!bundle) {
      os::eprintln("UPDATE_DOCS_SKIPPED: {} from {}: {} — docs retry next fetch",
                   meta->docs->asset_name, repository->str(), bundle.error());
    } else if (auto matched = update::verify_update_set_docs(*meta, *bundle); !matched) {
      os::eprintln("UPDATE_DOCS_SKIPPED: {} — docs retry next fetch", matched.error().display());
    } else if (auto staged = cache.stage_docs(*bundle); !staged) {
      os::eprintln("UPDATE_DOCS_SKIPPED: stage: {} — docs retry next fetch", staged.error());
    }
  }
  const auto own = artifacts.find(std::string(update::this_triple));
  if (own == artifacts.end()) {
    return failed("UPDATE_FETCH_REJECTED:NoArtifactForPlatform(\"{}\")", update::this_triple);
  }
  const auto plan = update::plan_verified_update_set(update::this_build, *signed_set,
                                                     update::this_triple, own->second, policy);
  if (!plan) return failed("UPDATE_FETCH_REJECTED: {}", plan.error().display());
  if (auto staged = cache.stage_update_set(*signed_set, artifacts); !staged) {
    return failed("UPDATE_FETCH_FAIL: stage: {}", staged.error());
  }
  const auto version = cache.staged_version();
  os::println("UPDATE_STAGED:{} (set, {} platforms, from {}) — run `kiv update apply` to apply",
              version ? fmt::to_string(*version) : "?", meta->artifacts.size(), repository->str());
  return options.apply ? apply(home) : 0;
}

}  // namespace kiv::cli
