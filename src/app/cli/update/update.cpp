#include <chrono>

#include "app/cli/adapter/adapter_update.h"
#include "app/cli/agent_ground.h"
#include "app/cli/family.h"
#include "app/cli/node/stop_guard.h"
#include "app/cli/update/fetch.h"
#include "app/cli/update/land_docs.h"
#include "base/os/this_process.h"
#include "core/adapter/version_floor.h"
#include "core/protocol/version.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/update/apply.h"
#include "service/update/builtin_keys.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;
using namespace update::applied;

constexpr int refused_status = 3;
constexpr auto stop_wait = 10s;
constexpr auto stop_poll = 50ms;
constexpr std::string_view broker_feature_floor = "0.68.0";

constexpr std::string_view update_details =
    "The bare form fetches + installs the latest core release, then updates every "
    "release-shipped adapter — one command. The invoking session survives it: installing cycles "
    "only the daemon's coordinator process, never the hosted terminals. `apply` is the explicit "
    "ack named by the update-consent notification; it re-verifies the staged release before "
    "touching the live daemon.";

constexpr std::string_view restart_help =
    "The full-cycle form: fetch, update adapters, then finish by restarting the daemon onto the "
    "new version (`update apply --finish`) as the final step — so the whole node, coordinator "
    "and live agents, runs the new version when it returns. The restart bounces hosted sessions "
    "(they come back automatically)";

constexpr std::string_view adapters_help =
    "Update release-shipped adapters (an alias of `kiv adapter update`, which also stays). With "
    "no names, every release-shipped adapter is swept; with names (comma-separated), exactly "
    "those. Names are validated before anything updates, one adapter's failure never stops the "
    "rest, and a summary line reports each outcome";

std::string version_label(std::uint64_t version, const std::string& product_version) {
  return product_version.empty() ? fmt::format("release {}", version)
                                 : fmt::format("v{}", product_version);
}

std::string changelog_line() {
  const auto url = update::changelog_url();
  return url.empty() ? "" : fmt::format("\nChangelog: {}", url);
}

// The broker keeps running the release it started with: say so when that one lacks routes the
// new release serves.
std::string old_broker_notice(const Home& home, const std::string& product_version) {
  auto broker = ipc::BrokerClient::connect_bounded(ipc::broker_socket_name(home), 5s);
  if (!broker) return "";
  const auto image = broker->broker_image_version_until(os::Deadline(5s));
  if (!image || !*image || (*image)->version.empty()) return "";
  if (!adapter::version_meets_floor(product_version, broker_feature_floor) ||
      adapter::version_meets_floor((*image)->version, broker_feature_floor)) {
    return "";
  }
  return "\nNode-prefixed docs URLs and serve controls are unavailable on the resident network "
         "layer. Loading those routes requires a full daemon restart, which stops hosted "
         "sessions; `kiv node refresh` does not replace the network layer.";
}

int report_apply_outcome(const Home& home, const update::ApplyStagedOutcome& outcome) {
  return std::visit(
      [&](const auto& o) -> int {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, NothingStaged>) {
          os::println("NO_UPDATE");
          return 0;
        } else if constexpr (std::is_same_v<T, AlreadyApplied>) {
          os::println("kiv-core is already up to date ({}).",
                      version_label(o.version, o.product_version));
          return 0;
        } else if constexpr (std::is_same_v<T, Rejected>) {
          return failed("UPDATE_APPLY_REJECTED:{}", o.message);
        } else if constexpr (std::is_same_v<T, Refused>) {
          os::eprintln("UPDATE_APPLY_REFUSED:{} (full-swap orchestration is not supported)",
                       update::class_name(o.update_class));
          return refused_status;
        } else if constexpr (std::is_same_v<T, Quarantined>) {
          return failed(
              "UPDATE_APPLY_QUARANTINED:v{} failed readiness on this node and was "
              "auto-rolled-back — refusing to re-apply it. Stage a newer version; the daemon is "
              "healthy on the previous one.",
              o.version);
        } else if constexpr (std::is_same_v<T, Restarted>) {
          const std::string head = o.product_version.empty()
                                       ? fmt::format("Updated kiv-core (release {}).", o.version)
                                       : fmt::format("Updated kiv-core to v{}.", o.product_version);
          os::println("{}{}{}", head, changelog_line(), old_broker_notice(home, o.product_version));
          return 0;
        } else if constexpr (std::is_same_v<T, NotRestarted>) {
          return failed(
              "UPDATE_APPLY_NOT_RESTARTED:{} is installed on disk, but the daemon did not restart "
              "its coordinator (it has no supervisor to cycle it), so the previous version still "
              "runs — run `kiv node refresh`, or `kiv update apply --finish` outside any hosted "
              "session",
              version_label(o.version, o.product_version));
        } else if constexpr (std::is_same_v<T, Swapped>) {
          os::println(
              "Installed kiv-core {} on disk. The daemon is offline, so nothing is running the new "
              "version yet — run `kiv update apply --finish` to bring it up on the new version now "
              "(any hosted sessions come back automatically), or `kiv node start`.{}",
              version_label(o.version, o.product_version), changelog_line());
          return 0;
        } else {
          return failed("UPDATE_APPLY_FAIL:{}", o.message);
        }
      },
      outcome);
}

bool wait_until_stopped(const Home& home) {
  const os::Deadline deadline(stop_wait);
  while (ipc::is_running(home)) {
    if (deadline.passed()) return false;
    os::sleep_for(stop_poll);
  }
  return true;
}

// Stops the daemon and starts it again from the executable path that this process resolved when
// it began, which now holds the new release.
int restart_onto(const Home& home, const std::string& first_line) {
  if (ipc::is_running(home)) {
    const auto live = live_hosted_session_ids(home);
    if (!live.empty()) {
      os::eprintln(
          "Cycling {} hosted session(s) onto the new version (they come back automatically): {}",
          live.size(), fmt::join(live, ", "));
    }
    if (const auto stopped = ipc::stop_daemon(home); !stopped) {
      return failed(
          "DAEMON_STOP_FAIL: {} — the new version is on disk; run `kiv node start` to finish.",
          stopped.error());
    }
    if (!wait_until_stopped(home)) {
      return failed(
          "DAEMON_STOP_TIMEOUT: the daemon did not stop within 10s — the new version is on disk; "
          "run `kiv node start` once it stops to finish.");
    }
  }
  if (const auto started = ipc::start_daemon(home); !started) {
    return failed(
        "DAEMON_START_FAIL: {} — the new version is on disk; run `kiv node start` to finish.",
        started.error());
  }
  os::println("{} — the new version is fully live.{}", first_line, changelog_line());
  return 0;
}

int finish(const Home& home, const update::ReleaseCache& cache, const Path& exe, const Path& keys) {
  const auto denial =
      broker_stop_endpoint_denial(ceremony_agent_ground(home), live_hosted_session_ids(home));
  if (denial) {
    os::eprintln("UPDATE_FINISH_REFUSED: {}", *denial);
    return refused_status;
  }
  const auto outcome = update::apply_staged_daemonless(cache, keys, exe);
  if (const auto* already = std::get_if<AlreadyApplied>(&outcome)) {
    return restart_onto(home,
                        fmt::format("kiv-core {} was already installed; restarted the "
                                    "daemon onto it",
                                    version_label(already->version, already->product_version)));
  }
  if (const auto* swapped = std::get_if<Swapped>(&outcome)) {
    return restart_onto(home,
                        fmt::format("Updated kiv-core to {} and restarted the daemon",
                                    version_label(swapped->version, swapped->product_version)));
  }
  return report_apply_outcome(home, outcome);
}

int apply_staged_update(const Home& home, bool finish_too) {
  const Result<Path>& exe = os::executable_path();
  if (!exe) return failed("CURRENT_EXE_FAIL: {}", exe.error());
  const auto cache = update::ReleaseCache::of_home(home.root());
  const Path keys = home.identity_dir() / "release-keys.json";
  int status = 0;
  if (finish_too) {
    status = finish(home, cache, *exe, keys);
  } else if (ipc::is_running(home)) {
    status = report_apply_outcome(
        home, update::apply_staged(cache, keys, *exe, ipc::broker_socket_name(home)));
  } else {
    status = report_apply_outcome(home, update::apply_staged_daemonless(cache, keys, *exe));
  }
  if (status == 0) land_staged_docs(home, cache);
  return status;
}

int cmd_update_apply(const Invocation& call) {
  return apply_staged_update(call.home(), call.has("--finish"));
}

int apply_without_finish(const Home& home) { return apply_staged_update(home, false); }

int cmd_update_fetch(const Invocation& call) {
  return update_fetch(call.home(),
                      {.channel = call.optional_text("--channel"),
                       .tag = call.optional_text("--tag"),
                       .apply = call.has("--apply")},
                      apply_without_finish);
}

int cmd_update_adapters(const Invocation& call) {
  return adapter_update(call.home(), call.optional_text("names"), product_version);
}

// Adapters are judged against the core that the update brings in, when it says which that is.
std::string staged_core_version(const Home& home) {
  const auto staged = update::ReleaseCache::of_home(home.root()).staged_update();
  if (!staged) {
    os::eprintln(
        "STAGED_CORE: nothing is staged — adapter floors are judged against the running core");
  } else if (!staged->version()) {
    os::eprintln(
        "STAGED_CORE_UNREADABLE: a release is staged but its metadata did not parse — adapter "
        "floors are judged against the running core. The update legs reject a malformed stage as "
        "a fault, so reaching this line means either a leg did not, or the stage changed after it "
        "ran; inspect the stage");
  } else if (auto version = staged->product_version()) {
    return *std::move(version);
  } else {
    os::eprintln(
        "STAGED_CORE: the staged release carries no semver (releases before that field was added "
        "parse as empty) — adapter floors are judged against the running core");
  }
  return std::string(product_version);
}

// The first failure wins, but a refusal gives way to a later failure of another kind.
int accumulate(int result, int leg) {
  if (leg != 0 && (result == 0 || (result == refused_status && leg != refused_status))) {
    return leg;
  }
  return result;
}

// Bare `kiv update`: the core, then the adapters, then with --restart the daemon.
int cmd_update_composite(const Invocation& call) {
  const Home& home = call.home();
  const bool restart = call.has("--restart");
  const int fetched = update_fetch(home, {.apply = !restart}, apply_without_finish);
  if (fetched != 0) {
    os::eprintln(
        "UPDATE_COMPOSITE_ABORTED: the core update failed — the remaining leg(s) were "
        "not run");
    return fetched;
  }
  int result = 0;
  if (!call.has("--core-only")) {
    result = accumulate(result, adapter_update(home, std::nullopt, staged_core_version(home)));
  }
  if (restart) result = accumulate(result, apply_staged_update(home, true));
  return result;
}

}  // namespace

Command update_command() {
  return Command("update", "Self-update: bare `kiv update` brings the whole node current")
      .details(update_details)
      .flag("--core-only",
            "Update the core binary only — skip the adapters leg of the bare composite",
            {.letter = 'c'})
      .flag("--restart", restart_help)
      .arguments_exclude_subcommands()
      .runs(cmd_update_composite)
      .subcommand(
          Command("apply", "Apply the staged, verified self-update now")
              .flag("--finish",
                    "Finish onto the new version in one step: install it, then restart the daemon "
                    "so both the coordinator and every live agent run the new version. Hosted "
                    "sessions come back automatically — no manual restart. Without this flag, "
                    "install alone leaves the running daemon on the previous version until you "
                    "restart it yourself")
              .runs(cmd_update_apply))
      .subcommand(
          Command("fetch",
                  "Fetch the latest signed release from the GitHub origin and stage it (then `kiv "
                  "update apply`). Bootstraps a node with no peer to pull from")
              .option("--channel",
                      "Accept a release on this channel instead of the node's pin (e.g. `beta`). "
                      "Default: the node's pinned channel")
              .option("--tag", "Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest")
              .flag("--apply",
                    "Fetch then install in one step — apply the staged update even if the latest "
                    "was already downloaded. The one-shot \"get me to the latest\"")
              .runs(cmd_update_fetch))
      .subcommand(Command("adapters", adapters_help)
                      .optional_positional("names",
                                           "Adapters to update, comma-separated (e.g. "
                                           "`my-adapter,other`). Omit to sweep every "
                                           "release-shipped adapter",
                                           {.value_name = "NAMES"})
                      .runs(cmd_update_adapters));
}

}  // namespace kiv::cli
