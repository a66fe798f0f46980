/*
 * Brings gh_release adapters up to the latest release of their repository. adapter_update settles
 * which adapters to visit, hands them one at a time to update_one_adapter, then prints the
 * summaries and folds the outcomes into one exit status. For one adapter, a Fetch carries the
 * paths and the transport from step to step: look up the tag, compare versions, download, check
 * the signature, peek at the packed manifest, place the tree, register again, run the post-step. A
 * small JSON record beside the archive remembers which version a tag turned out to carry, which
 * spares later runs the download.
 */
#include "app/cli/adapter/adapter_update.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "app/cli/adapter/help.h"
#include "app/cli/adapter/post_step.h"
#include "app/cli/adapter/services.h"
#include "app/cli/adapter/verbs.h"
#include "base/json/shape.h"
#include "base/os/atomic_write.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/adapter/option.h"
#include "core/adapter/registration.h"
#include "core/adapter/repository.h"
#include "core/adapter/version_floor.h"
#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/protocol/version.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/update/release.h"
#include "service/update/release_archive.h"
#include "service/update/release_asset.h"

namespace kiv::cli {
namespace {

// Exit status of a run in which an adapter was refused and none failed. It differs from 1 and 2 so
// that a script can tell a refusal from a failure or a malformed list.
constexpr int refused_status = 3;

namespace outcome {
// Both versions come from manifests, not from the tag: `from` is the one installed before, `to`
// the one read out of the archive.
struct Updated {
  std::string from, to;
};
struct UpToDate {
  std::string version;
};
// A local registration, visited but left alone. It does not change the exit status.
struct Skipped {};
// The release was fetched but may not replace the installed adapter. The reason is kept because
// the summary repeats it.
struct Refused {
  std::string reason;
};
struct Failed {};
}  // namespace outcome

using Outcome = std::variant<outcome::Updated, outcome::UpToDate, outcome::Skipped,
                             outcome::Refused, outcome::Failed>;

// Reports the failure, which has already told its reason.
template <class... Args>
outcome::Failed failure(fmt::format_string<Args...> line, Args&&... args) {
  os::eprintln(line, std::forward<Args>(args)...);
  return {};
}

// Must hold before update_one_adapter is called: that function and those below it dereference
// `manifest.update` without asking again.
bool is_release_shipped(const adapter::Manifest& manifest) {
  return manifest.update && manifest.update->avenue == adapter::UpdateAvenue::gh_release;
}

// Whether `latest` is the greater, part by part; a part that is no number counts as 0.
bool is_newer(std::string_view latest, std::string_view installed) {
  // The installed version is measured against `latest` as its floor, and equal versions meet it:
  // 1.4.0 installed with 1.4.0 latest gives false, so nothing is fetched.
  return !adapter::version_meets_floor(installed, latest);
}

// An endpoint of the adapter, or of one of its profiles, that is up.
bool adapter_has_live_endpoint(const Home& home, std::string_view adapter) {
  // A fenery that cannot be listed counts as holding no endpoint, and place then decides by the
  // service alone. Perches whose info cannot be read are passed over in the same way.
  const auto perches = os::list_directory(home.fenery_dir());
  if (!perches) return false;
  for (const os::DirectoryEntry& perch : *perches) {
    const auto info = home::read_info(home::Perch::listed(perch.path));
    if (info && info->adapter && adapter::adapter_parent_matches(*info->adapter, adapter) &&
        home::is_alive(*info)) {
      return true;
    }
  }
  return false;
}

// One release being brought in: where its pieces lie while that happens.
struct Fetch {
  // Only a reference: the registered adapter must outlive the Fetch. It describes the state before
  // the update, even after the new tree has been placed.
  const adapter::RegisteredAdapter& installed;
  adapter::Repository repository;
  std::string asset;
  update::EffectiveTransport via;
  Path staging;             // Kept between runs.
  Path archive;             // Removed once the adapter's turn is over.
  std::string upload = {};  // Of the asset, as the release's metadata tells it; may be empty.

  const std::string& name() const { return installed.record.name; }
  Path source_dir() const { return installed.record.source_dir; }
  // Derived from `archive`, so it has a meaning only once that is set. With an archive
  // `foo.update.kiv` the record is `foo.update.release-seen.json`, which stays when the archive is
  // removed.
  Path seen_file() const { return Path(archive).replace_extension(".release-seen.json"); }

  // Serves the archive and its signature alike, so both come from the same repository and tag over
  // the same transport.
  Result<std::string> download(const std::string& tag, const std::string& asset_name) const {
    return update::fetch_release_asset_bytes(repository, tag, asset_name, via, staging);
  }
};

// The version that the release of a tag carries, once its archive has been opened: a tag can be
// newer than what it carries, and its archive need not be downloaded again while both stand. An
// archive uploaded again under the same tag is another upload, and is opened again.
struct SeenRelease {
  std::string tag;
  std::string version;
  std::string upload;  // Empty in what earlier releases wrote.
};

// One table drives both reading and writing. `upload` may be absent, so a record without it still
// parses and leaves the field empty; making it required would turn such records into unreadable
// ones.
const json::Shape<SeenRelease>& shape_of(json::For<SeenRelease>) {
  static const json::Shape<SeenRelease> shape{
      json::required("tag", &SeenRelease::tag),
      json::required("version", &SeenRelease::version),
      json::omittable("upload", &SeenRelease::upload),
  };
  return shape;
}

// Whether the asset under this tag is known to carry the installed version.
bool seen_carrying(const Fetch& fetch, std::string_view tag, std::string_view installed) {
  // Two layers: the read may fail, or the file may be absent. Either way the answer is false, and
  // the caller goes on to download.
  const auto text = os::read_file_if_present(fetch.seen_file());
  if (!text || !*text) return false;
  const auto seen = json::read<SeenRelease>(**text);
  // All three must match. A record that lacks `upload` matches only while the metadata gives none
  // either; otherwise the archive is opened once more and the record written anew.
  return seen && seen->tag == tag && seen->upload == fetch.upload && seen->version == installed;
}

// Losing it costs one download.
void remember_seen(const Fetch& fetch, const SeenRelease& seen) {
  std::ignore = os::atomic_write(fetch.seen_file(), json::write(seen));
}

// A tag reaches a URL and gh's command line, so it is checked wherever it came from.
Result<update::LatestRelease> latest_release(const Fetch& fetch) {
  update::LatestRelease latest;
  // A non-empty value stands in for the lookup, so no release metadata is asked for. Only the tag
  // is filled in, and it still has to pass checked_tag below.
  if (auto given = os::env_text("KIV_TEST_GH_LATEST"); given && !given->empty()) {
    latest.tag = *std::move(given);
  } else {
    latest = KIV_TRY(update::latest_release(fetch.repository, fetch.via));
  }
  latest.tag = KIV_TRY(update::checked_tag(latest.tag));
  return latest;
}

// Against the key of the installed manifest, the one already trusted.
Result<> check_signature(const Fetch& fetch, const std::string& tag, const std::string& key_hex) {
  // The key is parsed before anything is read or fetched, so a malformed key costs no download.
  const auto key = update::parse_verifying_key(key_hex);
  if (!key) return fail("{}", key.error().display());
  // The archive is read back from disk, so what is verified is the file that will be unpacked, not
  // the bytes still in memory from the download.
  const std::string archive = KIV_TRY(os::read_file(fetch.archive));
  // The signature is an asset of its own, named after the archive: `adapter.kiv` goes with
  // `adapter.kiv.sig`, under the same tag.
  const std::string signature = KIV_TRY(fetch.download(tag, fetch.asset + ".sig"));
  if (!text::is_valid_utf8(signature)) return fail("signature asset is not UTF-8");
  // Trimmed first, because a signature kept as a text file commonly ends in a newline, which is no
  // part of it.
  if (auto verified = update::verify_detached(archive, text::trim(signature), *key); !verified) {
    return fail("{}", verified.error().display());
  }
  return {};
}

// What the release's own manifest says: the version it carries, or why it may not be installed.
struct Peeked {
  // Empty means the release may be installed. It has to be looked at before `version`, which stays
  // empty when the archive could not be examined.
  std::optional<std::string> refusal;
  std::string version;
};

// Expects the archive already unpacked in `peek`. An error means that the manifest could not be
// read or parsed; a manifest that was understood but may not replace the installed one comes back
// as a value with `refusal` set.
Result<Peeked> peek_manifest(const adapter::Manifest& installed, const Path& peek,
                             std::string_view floor_core) {
  const std::string text = KIV_TRY(os::read_text_file(peek / "manifest.toml"));
  const auto manifest = adapter::Manifest::from_toml_str(text);
  if (!manifest) return fail("{}", manifest.error().text);
  return Peeked{.refusal = adapter::replacement_refusal(installed, *manifest, floor_core),
                .version = manifest->adapter.version};
}

// The release is unpacked beside the installed adapter, and its manifest asked.
Peeked peek_release(const Fetch& fetch, std::string_view floor_core) {
  // A sibling of the source directory: `adapters/foo` is peeked at in `adapters/foo.floor-peek`.
  // The installed tree is not touched until the release has been accepted.
  const Path peek = Path(fetch.source_dir()).replace_extension("floor-peek");
  // An interrupted run can leave its peek behind, and old files mixed with the new ones could
  // answer for the release.
  std::ignore = os::remove_tree(peek);
  // The steps run in a lambda so that an early return, also one hidden in KIV_TRY, ends here and
  // not in the outer function. The removal below then happens on success and failure alike.
  const auto peeked = [&]() -> Result<Peeked> {
    KIV_TRY(os::create_directories(peek));
    if (auto extracted = update::extract_release_archive(fetch.archive, peek); !extracted) {
      return fail("{}", update::display(extracted.error()));
    }
    return peek_manifest(fetch.installed.manifest, peek, floor_core);
  }();
  std::ignore = os::remove_tree(peek);
  if (!peeked) {
    // A release that cannot be examined is refused, not failed. It therefore ends in status 3, and
    // the installed tree stays as it was.
    return {.refusal = fmt::format("could not verify the core-version floor: {}", peeked.error())};
  }
  return *peeked;
}

// Endpoints are asked for one by one, the service is not: a manifest that declares one counts as
// in use as soon as ipc::is_running says yes for this home.
bool in_use(const Home& home, const adapter::RegisteredAdapter& installed) {
  return adapter_has_live_endpoint(home, installed.record.name) ||
         (installed.manifest.service && ipc::is_running(home));
}

// Chooses who swaps the tree. With the adapter in use the daemon is given the archive and the
// destination; otherwise this process does the swap itself. The archive must stay on disk until
// this returns, and install_release removes it right afterwards.
Result<> place(const Home& home, const Fetch& fetch) {
  if (in_use(home, fetch.installed)) {
    os::eprintln(
        "ADAPTER_UPDATE_LIVE:{}: live endpoint(s) or a supervised service — daemon-coordinated "
        "apply",
        fetch.name());
    return update::apply_release_via_daemon(fetch.archive, fetch.source_dir(), fetch.name(),
                                            ipc::broker_socket_name(home));
  }
  return update::apply_release_tree_swap(fetch.archive, fetch.source_dir());
}

// The post-step runs even though nothing was replaced, with `applied` false and the same version
// on both sides. One that failed after an earlier update thus gets another turn at the next run,
// and if it fails here the adapter counts as failed, not as up to date.
Outcome up_to_date(const Fetch& fetch) {
  const std::string& version = fetch.installed.manifest.adapter.version;
  const UpdateReport report{.adapter_name = fetch.name(),
                            .adapter_dir = fetch.installed.record.source_dir,
                            .applied = false,
                            .version = version,
                            .previous_version = version};
  if (!run_update_post_step(*fetch.installed.manifest.update, report)) return outcome::Failed{};
  return outcome::UpToDate{version};
}

// The tag promises more than its archive holds. With 1.1.9 installed and a tag v1.2.0 whose
// manifest says 1.1.9, the line names all three, since "latest 1.2.0" alone would look like a
// missed update.
Outcome carried_already(const Fetch& fetch, std::string_view tag) {
  const std::string& version = fetch.installed.manifest.adapter.version;
  os::eprintln("ADAPTER_UPDATE_UPTODATE:{}: installed {}, and the release tagged {} carries {}",
               fetch.name(), version, tag, version);
  return up_to_date(fetch);
}

// From the archive on disk to the adapter registered afresh. The archive is gone afterwards.
Outcome install_release(const Home& home, const Fetch& fetch, const std::string& tag,
                        std::string_view floor_core) {
  const std::string& name = fetch.name();
  const adapter::Manifest& manifest = fetch.installed.manifest;
  const std::string& installed_version = manifest.adapter.version;
  // Checked before the archive is unpacked for the peek. The key comes from the installed
  // manifest, so a release cannot bring the key it is judged by. Without a key this step only
  // leaves a notice.
  if (const auto& key = manifest.update->signing_key) {
    if (auto checked = check_signature(fetch, tag, *key); !checked) {
      return failure("ADAPTER_UPDATE_REJECTED:{}: signature verification failed: {}", name,
                     checked.error());
    }
    os::eprintln("ADAPTER_UPDATE_VERIFIED:{}: signature OK", name);
  } else {
    os::eprintln("ADAPTER_UPDATE_UNSIGNED:{}: no signing_key — trusting HTTPS + GitHub", name);
  }
  Peeked peeked = peek_release(fetch, floor_core);
  if (peeked.refusal) {
    os::eprintln("ADAPTER_UPDATE_REFUSED:{}: {}", name, *peeked.refusal);
    return outcome::Refused{*std::move(peeked.refusal)};
  }
  // A tag newer than what its archive carries would have the same files swapped in at every run.
  if (peeked.version == installed_version) {
    remember_seen(fetch, {tag, installed_version, fetch.upload});
    return carried_already(fetch, tag);
  }
  // Gives both ways of applying a destination, should the registered source directory have gone
  // missing.
  if (auto made = os::create_directories(fetch.source_dir()); !made) {
    return failure("ADAPTER_UPDATE_FAIL:{}: create dest: {}", name, made.error());
  }
  // The result is held back until the archive has been removed, so that a failed apply leaves no
  // archive behind either.
  const Result<> placed = place(home, fetch);
  std::ignore = os::remove_file(fetch.archive);
  if (!placed) return failure("ADAPTER_UPDATE_FAIL:{}: apply: {}", name, placed.error());

  // Has to follow the placing: registration works from the source directory, which now holds the
  // new manifest. What it returns replaces `fetch.installed` as the description of the adapter
  // from here on.
  const auto registered =
      adapter::register_adapter(home, fetch.source_dir(), os::now_ms(), floor_core);
  if (!registered)
    return failure("ADAPTER_UPDATE_FAIL:{}: re-register: {}", name, registered.error());
  os::eprintln("ADAPTER_UPDATE_DONE:{} (re-registered)", registered->record.name);
  // The inner call runs first, since its result is the argument of the outer one.
  nudge_serving_registry(home, nudge_adapter_service(home, *registered));

  // The post-step is the one the new manifest declares. The new release may have dropped its
  // [update] table, and then there is none to run.
  const adapter::Manifest& fresh = registered->manifest;
  const UpdateReport report{.adapter_name = name,
                            .adapter_dir = fetch.source_dir(),
                            .applied = true,
                            .version = peeked.version,
                            .previous_version = installed_version};
  // Written before the post-step. If that fails, the next run finds the release already carried,
  // downloads nothing and only tries the post-step again through up_to_date.
  remember_seen(fetch, {tag, peeked.version, fetch.upload});
  if (fresh.update && !run_update_post_step(*fresh.update, report)) return outcome::Failed{};
  return outcome::Updated{installed_version, peeked.version};
}

// Steps are ordered by cost: the manifest's own fields, then the release lookup, then the record
// on disk, and only then the download. `installed.manifest.update` must be set.
Outcome update_one_adapter(const Home& home, const adapter::RegisteredAdapter& installed,
                           std::string_view floor_core) {
  const std::string& name = installed.record.name;
  const adapter::Update& table = *installed.manifest.update;
  if (!table.repo) return failure("ADAPTER_UPDATE_FAIL:{}: gh_release missing repo", name);
  auto repository = adapter::Repository::parse(*table.repo);
  if (!repository) return failure("ADAPTER_UPDATE_FAIL:{}: repo: {}", name, repository.error());
  auto asset = update::checked_asset(table.asset.value_or("adapter.kiv"));
  if (!asset) return failure("ADAPTER_UPDATE_FAIL:{}: asset: {}", name, asset.error());
  const Path staging = home.adapters_dir() / "_github";
  Fetch fetch{.installed = installed,
              .repository = *std::move(repository),
              .asset = *std::move(asset),
              .via = update::resolve_transport(table.transport),
              .staging = staging,
              .archive = {}};
  // Set after the Fetch is built because the name is taken from `fetch.repository`, into which the
  // parsed repository has been moved. For a repository directory `foo` the archive is
  // `_github/foo.update.kiv`.
  fetch.archive = staging / (adapter::repository_dir(home, fetch.repository).filename().string() +
                             ".update.kiv");

  const auto found = latest_release(fetch);
  if (!found) return failure("ADAPTER_UPDATE_FAIL:{}: latest release: {}", name, found.error());
  // Needed before seen_carrying, which compares it to tell a fresh upload under an old tag from
  // the one already opened.
  fetch.upload = found->upload_of(fetch.asset);
  // The release is downloaded under its own tag, whether or not that begins with a v.
  const std::string& tag = found->tag;
  // Only for comparing and for messages: tag `v1.4.0` is compared as `1.4.0`, while the download
  // still asks for `v1.4.0`.
  const std::string latest = tag.starts_with('v') ? tag.substr(1) : tag;
  const std::string& installed_version = installed.manifest.adapter.version;

  if (!is_newer(latest, installed_version)) {
    os::eprintln("ADAPTER_UPDATE_UPTODATE:{}: installed {}, latest {}", name, installed_version,
                 latest);
    return up_to_date(fetch);
  }
  // Reached when the tag looks newer than the installed version. With 1.1.9 installed and v1.2.0
  // recorded as carrying 1.1.9, each run would otherwise fetch the same archive again.
  if (seen_carrying(fetch, tag, installed_version)) return carried_already(fetch, tag);

  os::eprintln("ADAPTER_UPDATE:{}: {} -> {} (fetching {} from {})", name, installed_version, latest,
               fetch.asset, fetch.repository.str());
  if (auto made = os::create_directories(staging); !made) {
    return failure("ADAPTER_UPDATE_FAIL:{}: fetch: {}", name, made.error());
  }
  const auto bytes = fetch.download(tag, fetch.asset);
  if (!bytes) return failure("ADAPTER_UPDATE_FAIL:{}: fetch: {}", name, bytes.error());
  if (auto written = os::write_file(fetch.archive, *bytes); !written) {
    return failure("ADAPTER_UPDATE_FAIL:{}: fetch: {}", name, written.error());
  }
  Outcome done = install_release(home, fetch, tag, floor_core);
  // Covers the returns of install_release that come before its own removal, such as a bad
  // signature or a refusal. After a placing the file is already gone, and the result is ignored.
  std::ignore = os::remove_file(fetch.archive);
  return done;
}

// Each name once, at its first place.
Result<std::vector<std::string>> split_names(const std::string& names) {
  std::vector<std::string> wanted;
  for (const std::string_view piece : text::split(names, ",")) {
    const std::string name(text::trim(piece));
    if (name.empty()) return fail("empty adapter name in '{}'", names);
    if (std::ranges::find(wanted, name) == wanted.end()) wanted.push_back(name);
  }
  return wanted;
}

// The last branch takes whatever has no branch of its own, today only Failed. A new outcome type
// would print as FAILED until it is given one.
void print_summary(const std::string& name, const Outcome& result) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, outcome::Updated>) {
          os::eprintln("ADAPTER_UPDATE_SUMMARY:{}: updated {} -> {}", name, o.from, o.to);
        } else if constexpr (std::is_same_v<T, outcome::UpToDate>) {
          os::eprintln("ADAPTER_UPDATE_SUMMARY:{}: up to date ({})", name, o.version);
        } else if constexpr (std::is_same_v<T, outcome::Skipped>) {
          os::eprintln(
              "ADAPTER_UPDATE_SUMMARY:{}: skipped (local registration — no gh_release avenue)",
              name);
        } else if constexpr (std::is_same_v<T, outcome::Refused>) {
          os::eprintln("ADAPTER_UPDATE_SUMMARY:{}: REFUSED ({})", name, o.reason);
        } else {
          os::eprintln("ADAPTER_UPDATE_SUMMARY:{}: FAILED", name);
        }
      },
      result);
}

// The running product's version serves as the floor. adapter_update takes it as an argument, so
// another caller can judge releases against a different core.
int cmd_adapter_update(const Invocation& call) {
  return adapter_update(call.home(), call.optional_text("name"), product_version);
}

}  // namespace

int adapter_update(const Home& home, const std::optional<std::string>& names,
                   std::string_view floor_core) {
  // Unset means a sweep over all registered adapters, which is not the same as a list that holds
  // names.
  std::optional<std::vector<std::string>> wanted;
  if (names) {
    auto split = split_names(*names);
    if (!split) return misused("ADAPTER_UPDATE_BAD_NAMES:{}", split.error());
    wanted = *std::move(split);
  }
  const std::vector<adapter::RegisteredAdapter> registered = adapter::registered(home);
  // Pointers into `registered`, which is const and lives to the end of the function. Copying or
  // resizing that vector in between would leave them dangling.
  std::vector<const adapter::RegisteredAdapter*> visits;
  if (wanted) {
    // The loop goes on after an unknown name so that all of them are reported at once. The run
    // then stops before the first update, so a typing error never leaves half the list updated.
    bool unknown = false;
    for (const std::string& name : *wanted) {
      const auto found = std::ranges::find(
          registered, name, [](const auto& r) -> const auto& { return r.record.name; });
      if (found == registered.end()) {
        os::eprintln("ADAPTER_UPDATE_UNKNOWN:{}: not a registered adapter", name);
        unknown = true;
      } else {
        visits.push_back(&*found);
      }
    }
    if (unknown) {
      return failed("ADAPTER_UPDATE_ABORTED: unknown adapter name(s) — nothing was updated");
    }
  } else {
    // Asked only for a sweep. A local adapter given by name is visited and reported as skipped
    // instead.
    if (std::ranges::none_of(registered,
                             [](const auto& r) { return is_release_shipped(r.manifest); })) {
      return succeeded("no gh_release adapters registered");
    }
    for (const auto& adapter : registered) visits.push_back(&adapter);
  }

  // Collected first and printed after the last update, so the summaries stand together below the
  // progress lines. A failure or refusal does not keep later adapters from their turn.
  std::vector<std::pair<std::string, Outcome>> outcomes;
  for (const adapter::RegisteredAdapter* adapter : visits) {
    const std::string& name = adapter->record.name;
    if (is_release_shipped(adapter->manifest)) {
      outcomes.emplace_back(name, update_one_adapter(home, *adapter, floor_core));
    } else {
      os::eprintln(
          "ADAPTER_UPDATE_SKIP:{}: local registration (no [update] avenue = \"gh_release\") — "
          "skipped",
          name);
      outcomes.emplace_back(name, outcome::Skipped{});
    }
  }
  for (const auto& [name, result] : outcomes) print_summary(name, result);
  int status = 0;
  for (const auto& [name, result] : outcomes) {
    // A failure outweighs a refusal wherever it stands: refused then failed gives 1, refused then
    // updated gives 3. Skipped and up-to-date adapters leave the status at 0.
    if (std::holds_alternative<outcome::Failed>(result)) return 1;
    if (std::holds_alternative<outcome::Refused>(result)) status = refused_status;
  }
  return status;
}

Command adapter_update_command() {
  return Command("update", adapter_help::update)
      .optional_positional("name", adapter_help::update_name, {.value_name = "NAME"})
      .runs(cmd_adapter_update);
}

}  // namespace kiv::cli
