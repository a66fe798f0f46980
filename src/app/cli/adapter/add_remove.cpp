// Bringing an adapter onto the node, and taking it off.
#include "app/cli/adapter/help.h"
#include "app/cli/adapter/post_step.h"
#include "app/cli/adapter/services.h"
#include "app/cli/adapter/token_warning.h"
#include "app/cli/adapter/verbs.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/adapter/active_profiles.h"
#include "core/adapter/bounded_command.h"
#include "core/adapter/registration.h"
#include "core/adapter/repository.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/update/plan.h"
#include "service/update/release_archive.h"
#include "service/update/release_asset.h"
#include "service/web/serve_control.h"

namespace kiv::cli {
namespace {

// Five minutes, for the installer and the uninstaller alike.
constexpr std::chrono::seconds conduct_budget{300};

// Runs the adapter's own installer or uninstaller. The label is "INSTALL" or "UNINSTALL".
int conduct(std::string_view label, std::string_view command) {
  // Two kinds of failure: no result from the run at all, or a command that ended without success.
  // Both are printed here, so callers only pass the status on.
  const auto ran = adapter::run_bounded_command(command, {}, {.budget = conduct_budget});
  if (!ran) return failed("ADAPTER_{}_FAIL: {}", label, ran.error());
  if (ran->success()) return succeeded("ADAPTER_{}_OK", label);
  // Tools differ in where they complain. If the error stream is blank, the ordinary output is
  // quoted instead, so the message still has something to say.
  const std::string& last_words = text::is_blank(ran->err) ? ran->out : ran->err;
  return failed("ADAPTER_{}_FAIL: exit {}", label, describe_exit(ran->code, last_words));
}

// Needs `manifest.update` to be set, which install has made sure of. There is no earlier version
// to report, so `previous_version` is left at its default.
int install_post_step(const adapter::RegisteredAdapter& added) {
  const auto& [record, manifest] = added;
  const UpdateReport report{.adapter_name = record.name,
                            .adapter_dir = record.source_dir,
                            .applied = true,
                            .version = manifest.adapter.version};
  return run_update_post_step(*manifest.update, report) ? 0 : 1;
}

// Installing is the adapter's first update, planned as every later one is. Whatever happens
// here, the adapter stays registered.
int install(const adapter::RegisteredAdapter& added) {
  using namespace update::adapter_outcome;
  const auto& [record, manifest] = added;
  if (!manifest.update) {
    return succeeded("ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)");
  }
  const update::AdapterUpdateOutcome plan = update::plan_adapter_update(*manifest.update, {});
  // Ends in success and without the post-step, because no payload has been brought in yet.
  if (const auto* skipped = std::get_if<Skipped>(&plan.what)) {
    return succeeded("ADAPTER_INSTALL_PENDING:{}: {} (payload rides the update engine)",
                     record.name, update::skip_name(skipped->reason));
  }
  // A key that is no key can never verify an update: the avenue is broken, not installed.
  if (const auto* rejected = std::get_if<Rejected>(&plan.what)) {
    return failed("ADAPTER_INSTALL_FAIL: unusable [update] signing_key: {}",
                  rejected->reason.display());
  }
  // Only a delegated avenue has a command to run now. If it fails, conduct has already told why
  // and the post-step is left out. Any other plan left at this point runs nothing here; its
  // diagnostic is printed and the post-step follows.
  if (const auto* delegated = std::get_if<Delegate>(&plan.what)) {
    if (conduct("INSTALL", delegated->command) != 0) return 1;
  } else {
    os::eprintln(
        "ADAPTER_INSTALLED:{} (registered + extracted; [update] avenue conducts on the update "
        "engine, not at add time) [{}]",
        record.name, plan.diagnostic());
  }
  return install_post_step(added);
}

// The last leg of all three sources: a clone or an unpacked release arrives here as a plain
// directory. Registration comes first because the steps after it work on its result. The exit
// status is that of install, so a non-zero status can also mean an adapter that is registered but
// whose install step failed.
int add_from_path(const Home& home, const Path& source) {
  const auto added = adapter::register_adapter(home, source, os::now_ms());
  if (!added) return failed("ADAPTER_ADD_FAIL: {}", added.error());
  const adapter::AdapterRecord& record = added->record;
  os::eprintln("ADAPTER_ADD:{}:{}:{} (registered)", record.name, display_name(record.kind),
               display_name(record.mode));
  warn_of_token_on_command_line(home, *added, TokenWarning::always);
  nudge_serving_registry(home, nudge_adapter_service(home, *added));
  return install(*added);
}

// Shared by the cases of too many sources and of none, so they give the same message and status.
int refuse_sources() {
  return misused("ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release");
}

// A repository is installed at most once, whichever source brought it.
std::optional<int> refuse_repository(const Invocation& call,
                                     const adapter::Repository& repository) {
  // Both --github and --release put a repository in this same directory, so looking up what was
  // registered from it catches an earlier install by either of them.
  const Path dir = adapter::repository_dir(call.home(), repository);
  if (const auto installed = adapter::registered_from(call.home(), dir)) {
    return misused(
        "ADAPTER_ADD_ALREADY_REGISTERED:{0}: already installed at {1}.\n"
        "Use `kiv adapter update {0}` to refresh it in place (safe stage-then-swap),\n"
        "or `kiv adapter remove {0}` then re-add to replace it.",
        installed->name, dir);
  }
  // Comes second, so a repository already installed is reported as such even when a path was typed
  // as well. An empty result means that the caller may go on.
  if (call.has("path")) return refuse_sources();
  return std::nullopt;
}

int add_from_github(const Invocation& call) {
  const auto repository = adapter::Repository::parse(call.text("--github"));
  if (!repository) return misused("ADAPTER_BAD_ARGS: {}", repository.error());
  // Asked before cloning, so a refused call leaves the directory of the installed adapter alone.
  if (const auto refused = refuse_repository(call, *repository)) return *refused;
  const auto cloned = adapter::clone_repository(call.home(), *repository);
  if (!cloned) return failed("ADAPTER_CLONE_FAIL: {}", cloned.error());
  return add_from_path(call.home(), adapter::repository_dir(call.home(), *repository));
}

// The archive of a release, placed where --github would have cloned the repository.
Result<Path> place_release_adapter(const Path& placed, const adapter::Repository& repository,
                                   const std::optional<std::string>& tag, const std::string& asset,
                                   adapter::Transport requested) {
  // The download and the archive go into the parent of `placed`, outside the tree that is about to
  // be swapped.
  const Path releases = placed.parent_path();
  if (const auto made = os::create_directories(releases); !made) {
    return fail("create {}: {}", releases.string(), made.error());
  }
  const auto via = update::resolve_transport(requested);
  os::eprintln("Fetching adapter release asset {} from {} via {}…", asset, repository.str(),
               update::transport_name(via));
  const auto bytes = update::fetch_release_asset_bytes(repository, tag, asset, via, releases);
  if (!bytes) return fail("fetch {}: {}", asset, bytes.error());
  // For `placed` ending in `foo` this is `foo.add.kiv`. An update names its archive
  // `foo.update.kiv`, so the two do not share a file name.
  const Path archive = releases / (placed.filename().string() + ".add.kiv");
  if (const auto written = os::write_file(archive, *bytes); !written) {
    return fail("write archive: {}", written.error());
  }
  // Both steps report through one result, which is looked at only after the archive has been
  // removed. Returning from the outer function here would leave the archive behind.
  const auto swapped = [&]() -> Result<> {
    if (const auto made = os::create_directories(placed); !made) {
      return fail("create {}: {}", placed.string(), made.error());
    }
    if (auto done = update::apply_release_tree_swap(archive, placed); !done) {
      return fail("extract: {}", done.error());
    }
    return {};
  }();
  std::ignore = os::remove_file(archive);
  if (!swapped) return std::unexpected(swapped.error());
  return placed;
}

// What a failed fetch made is taken away again: the repository's folder, and the one for all of
// them when it was made for this one.
Result<Path> fetch_release_adapter(const Home& home, const adapter::Repository& repository,
                                   const std::optional<std::string>& tag, const std::string& asset,
                                   adapter::Transport requested) {
  const Path placed = adapter::repository_dir(home, repository);
  // Noted before the fetch, which creates both folders itself. Afterwards nothing would tell a
  // folder that was there before from one made just now.
  const bool had_placed = os::exists(placed);
  const bool had_releases = os::exists(placed.parent_path());
  auto fetched = place_release_adapter(placed, repository, tag, asset, requested);
  if (!fetched) {
    // A folder that existed beforehand is kept, whatever it holds, since this call did not make
    // it.
    if (!had_placed) std::ignore = os::remove_tree(placed);
    // Has to come after the removal above, as the parent is not empty while `placed` is in it. If
    // something else has been put there meanwhile, it is not empty and stays.
    if (!had_releases) std::ignore = os::remove_empty_directory(placed.parent_path());
  }
  return fetched;
}

// Repository, asset, tag and earlier installs are all checked before the first download, so a
// mistyped argument costs no network access and creates no folder.
int add_from_release(const Invocation& call) {
  const auto repository = adapter::Repository::parse(call.text("--release"));
  if (!repository) return misused("ADAPTER_BAD_ARGS: {}", repository.error());
  const auto asset = update::checked_asset(call.optional_text("--asset").value_or("adapter.kiv"));
  if (!asset) return misused("ADAPTER_BAD_ARGS: {}", asset.error());
  // Stays unset without --tag, which asks for the latest release. A given tag is checked first,
  // like the asset name.
  std::optional<std::string> tag;
  if (const auto given = call.optional_text("--tag")) {
    auto checked = update::checked_tag(*given);
    if (!checked) return misused("ADAPTER_BAD_ARGS: {}", checked.error());
    tag = *std::move(checked);
  }
  if (const auto refused = refuse_repository(call, *repository)) return *refused;
  // The command declares --gh and --https as conflicting, so the order of the two tests does not
  // matter. With neither, the choice is left to resolve_transport.
  const adapter::Transport requested = call.has("--gh")      ? adapter::Transport::gh
                                       : call.has("--https") ? adapter::Transport::https
                                                             : adapter::Transport::automatic;
  const auto placed = fetch_release_adapter(call.home(), *repository, tag, *asset, requested);
  if (!placed) return failed("ADAPTER_RELEASE_FAIL: {}", placed.error());
  return add_from_path(call.home(), *placed);
}

// Decides on the one source. Two repository options are turned away here, while a path beside one
// of them is caught later, in refuse_repository. The bare path is therefore tested last, and a
// call with no source at all falls through to the same refusal.
int cmd_adapter_add(const Invocation& call) {
  if (call.has("--github") && call.has("--release")) return refuse_sources();
  if (call.has("--github")) return add_from_github(call);
  if (call.has("--release")) return add_from_release(call);
  if (call.has("path")) return add_from_path(call.home(), call.text("path"));
  return refuse_sources();
}

// A pointer that stays behind is passed over as stale, so a failure is only worth a warning.
void prune_pointers(const Home& home, std::string_view name) {
  // Gives the pointers that were removed. An empty list prints nothing, and neither a failure nor
  // a success here touches the exit status of the removal.
  const auto pruned = adapter::prune_adapter(home, name);
  if (!pruned) {
    os::eprintln("ACTIVE_PROFILE_PRUNE_FAIL:{}: {}", name, pruned.error());
  } else if (!pruned->empty()) {
    os::eprintln("ACTIVE_PROFILE_PRUNED:{} ({})", name, text::join(*pruned, ", "));
  }
}

int cmd_adapter_remove(const Invocation& call) {
  const std::string& name = call.text("name");
  // Two layers again: the outer one tells whether deregistering worked, the inner one holds the
  // uninstall command, if the manifest declared one. It has to be taken from here, since the
  // adapter is no longer registered afterwards.
  const auto uninstall = adapter::deregister(call.home(), name);
  if (!uninstall) return failed("ADAPTER_REMOVE_FAIL: {}", uninstall.error());
  os::eprintln("ADAPTER_REMOVE:{} (soft-deregistered; live instances unaffected)", name);
  // Only after deregistering, so that whoever reads the registry on this nudge finds the adapter
  // gone.
  nudge_serving_registry(call.home());
  prune_pointers(call.home(), name);

  // From here on the adapter is already off the node's registry; only its own uninstaller is left
  // to settle. With --force the status is that of the uninstaller, so a failure there does not
  // bring the registration back. Without it the command is left unrun and the call still succeeds.
  if (!*uninstall) return 0;
  if (call.has("--force")) return conduct("UNINSTALL", **uninstall);
  return succeeded(
      "ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run "
      "`kiv adapter remove {} --force` to conduct it",
      name);
}

}  // namespace

// The path is optional to the parser because --github or --release can take its place. That
// exactly one source is given is checked by the handler; only the clash of --gh with --https is
// declared here.
Command adapter_add_command() {
  return Command("add", adapter_help::add)
      .optional_positional("path", "Local manifest source (omit when using --github or --release)")
      .option("--github", adapter_help::add_github)
      .option("--release", adapter_help::add_release, {.value_name = "RELEASE"})
      .option("--tag", "Release tag for --release (default: the latest release)")
      .option("--asset",
              "Release asset name for --release (default: adapter.kiv — a tar archive whose root "
              "holds manifest.toml + strings/ + binaries)")
      .flag("--gh", adapter_help::add_gh, {.conflicts = {"--https"}})
      .flag("--https",
            "Force direct HTTPS transport for --release (public repos). Mutually exclusive with "
            "--gh. Default: auto")
      .runs(cmd_adapter_add);
}

Command adapter_remove_command() {
  return Command("remove", adapter_help::remove)
      .positional("name")
      .flag("--force", "Conduct the manifest `uninstall` template now, without waiting for quiesce")
      .runs(cmd_adapter_remove);
}

}  // namespace kiv::cli
