// kiv endpoint create, and the bring-up, which makes an endpoint in the same way when there is
// none.
#include "app/cli/endpoint/bring_up.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/attach/console.h"
#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "app/cli/rc.h"
#include "app/endpoint/defaults.h"
#include "app/endpoint/launch.h"
#include "app/endpoint/skeleton.h"
#include "base/os/fd.h"
#include "base/os/prompt.h"
#include "base/text/split.h"
#include "base/text/unicode.h"
#include "core/adapter/profiles.h"
#include "core/home/perch.h"
#include "core/trust/host_label.h"
#include "core/trust/new_id.h"
#include "link/ipc/daemon_control.h"
#include "link/terminal/geometry.h"
#include "service/hosting/session_probe.h"
#include "service/live/ledger_resume.h"

namespace kiv::cli {
namespace {

Step<EndpointId> usable_id(std::string_view text, std::string_view reserved_code) {
  auto id = checked_id(text);
  if (!id) return fail(2);
  if (const auto refusal = trust::new_id_refusal(*id)) {
    return fail(misused("{}:{}: {}", reserved_code, *id, *refusal));
  }
  return *std::move(id);
}

Step<adapter::RegisteredAdapter> resolve_harness(const Home& home, std::string_view option,
                                                 std::string_view why_a_harness) {
  auto found = adapter::resolve_option(home, option);
  if (!found) {
    return fail(failed(
        "ENDPOINT_RUN_ADAPTER_UNREGISTERED:{}: not an active registered harness adapter / valid "
        "profile on this node ({}; kiv adapter list)",
        option, found.error()));
  }
  if (found->manifest.adapter.kind != adapter::AdapterKind::harness) {
    return fail(failed(
        "ENDPOINT_RUN_NOT_HARNESS:{}: not a kind=\"harness\" adapter — {} (shells use `shell "
        "spawn`)",
        option, why_a_harness));
  }
  return *std::move(found);
}

// On a node with several subnets, when none was named.
Step<std::string> propose_anchor(const Home& home, const trust::AnchoredSkeleton& skeleton) {
  const std::vector<std::string> candidates = endpoint::anchor_candidates(home, skeleton.cwd);
  const std::string names = text::join(candidates, ", ");
  if (candidates.empty() || !os::is_terminal(STDIN_FILENO) || !os::is_terminal(STDERR_FILENO)) {
    return fail(failed(
        "MULTI_SUBNET_HOME:{}: this node holds {} subnets ({}) — pass --subnet <name> (the anchor "
        "is assigned at creation, no guessing)",
        skeleton.id, candidates.size(), names));
  }
  os::eprintln("Proposed endpoint:\n  id      = {}\n  adapter = {}\n  home    = {}", skeleton.id,
               skeleton.adapter, candidates.front());
  const std::string answer = text::to_lower(os::ask("Ok to proceed? [Y/n] "));
  if (answer != "n" && answer != "no") return candidates.front();
  return fail(succeeded("MULTI_SUBNET_HOME:{}: cancelled — re-run with --subnet <name> ({})",
                        skeleton.id, names));
}

Step<std::optional<std::string>> settle_anchor(const Home& home,
                                               const trust::AnchoredSkeleton& skeleton) {
  const auto assigned = trust::assign_home(trust::SubnetStore::load(home), skeleton.home_subnet);
  if (assigned) return *assigned ? std::optional((*assigned)->str()) : std::nullopt;
  if (assigned.error().kind == trust::HomeRefusal::ambiguous) return propose_anchor(home, skeleton);
  return fail(
      misused("ENDPOINT_RUN_NOT_MEMBER:{}: {} (kiv subnet status)", skeleton.id, assigned.error()));
}

// The skeleton comes with the subnet that the user named, if any.
Step<> resolve_home_and_write_skeleton(const Home& home, trust::AnchoredSkeleton skeleton) {
  if (home::read_info(home::Perch(home, skeleton.id))) return {};
  skeleton.home_subnet = KIV_TRY(settle_anchor(home, skeleton));
  const auto written = endpoint::write_skeleton(home, skeleton);
  if (written) return {};
  return fail(failed("ENDPOINT_RUN_SKELETON_FAIL:{}: {}", skeleton.id, written.error()));
}

Step<int> create(const Invocation& call) {
  const EndpointId id = KIV_TRY(usable_id(call.text("new_id"), "ENDPOINT_CREATE_RESERVED_ID"));
  const Home& home = call.home();
  if (endpoint::endpoint_exists(home, id)) {
    return advise(2,
                  "ENDPOINT_EXISTS:{0}: create MINTS a new endpoint and this one already exists — "
                  "start a new session on it with `kiv endpoint start {0}`, or go to it with `kiv "
                  "go {0}`",
                  id);
  }
  const auto adapter = decide_adapter(home, id, call.optional_text("--adapter"));
  if (!adapter) return 2;
  KIV_TRY(resolve_harness(home, *adapter, "an endpoint hosts a harness"));
  const auto typed = call.optional_text("--cwd");
  const auto cwd = typed ? checked_folder(id, *typed) : endpoint::current_folder();
  if (typed && !cwd) return 2;

  KIV_TRY(resolve_home_and_write_skeleton(
      home,
      {.id = id, .adapter = *adapter, .home_subnet = call.optional_text("--subnet"), .cwd = cwd}));
  return advise(0,
                "ENDPOINT_CREATED:{0} adapter={1} (bring it up with `kiv endpoint start {0}`, or "
                "go straight to it with `kiv go {0}`)",
                id, *adapter);
}

int cmd_endpoint_create(const Invocation& call) { return status_of(create(call)); }

int refuse_conflict(const EndpointId& id) {
  return advise(1,
                "ENDPOINT_CREATE_CONFLICT:{0}: a live session already exists — no session was "
                "created (attach with `kiv rc {0}`, or resume with `kiv endpoint resume {0}`)",
                id);
}

int attach_to(const Home& home, const EndpointId& id, peer::AttachIntent intent) {
  return attach_terminal(home, {.target = id.str(), .intent = intent, .skip_probe = true});
}

int join_live_session(const Home& home, const EndpointId& id,
                      std::optional<peer::AttachIntent> intent) {
  if (!intent) {
    return advise(0,
                  "ENDPOINT_ALREADY_LIVE:{0} (a live session is already running; attach with `kiv "
                  "rc {0}` — not spawning a duplicate)",
                  id);
  }
  os::eprintln(
      "ENDPOINT_ALREADY_LIVE:{}: a live session is already running — attaching to it (not spawning "
      "a duplicate)",
      id);
  return attach_to(home, id, *intent);
}

int report_ended(const EndpointId& id, std::string_view adapter, std::optional<os::Pid> pid) {
  return failed(
      "ENDPOINT_RUN_ENDED:{}: its program (pid {}) ended as soon as it started, so there is "
      "nothing to attach — check the command of the '{}' adapter's [session.self] by running it "
      "yourself",
      id, pid ? fmt::to_string(*pid) : "-", adapter);
}

int attach_to_launched(const Home& home, const EndpointId& id, std::string_view adapter,
                       std::optional<os::Pid> pid, peer::AttachIntent intent) {
  const auto attached =
      attach::run_attach_inner(home, {.target = id.str(), .intent = intent, .skip_probe = true});
  switch (endpoint::judge_launched_attach(attached, pid)) {
    case endpoint::LaunchedAttach::attached: return 0;
    case endpoint::LaunchedAttach::program_ended: return report_ended(id, adapter, pid);
    case endpoint::LaunchedAttach::attach_failed:
      return report_attach_failure(id.str(), attached.error());
  }
  std::unreachable();
}

int join_new_session(const Home& home, const EndpointId& id, std::string_view adapter,
                     std::optional<os::Pid> pid, std::optional<peer::AttachIntent> intent) {
  if (!intent) return advise(0, "ENDPOINT_RUN_STARTED:{0} (attach with `kiv rc {0}`)", id);
  const auto waited = endpoint::await_endpoint_session(home, id, pid);
  if (waited == endpoint::SessionWait::attachable) {
    return attach_to_launched(home, id, adapter, pid, *intent);
  }
  if (waited == endpoint::SessionWait::ended) return report_ended(id, adapter, pid);
  return failed(
      "ENDPOINT_RUN_SESSION_TIMEOUT:{0}: no attachable broker session within {1}s — not attaching "
      "(check `kiv endpoint list`; retry with `kiv rc {0}`)",
      id, endpoint::session_wait.count());
}

std::optional<std::string> folder_to_run_in(const Home& home, const EndpointId& id,
                                            const BringUp& request, bool resumes) {
  if (request.cwd) return request.cwd;
  const auto info = resumes ? home::read_info(home::Perch(home, id)) : std::nullopt;
  return info && info->cwd ? info->cwd : endpoint::current_folder();
}

Step<int> bring_up(const Home& home, const BringUp& request) {
  const EndpointId id = KIV_TRY(usable_id(request.id, "ENDPOINT_RUN_RESERVED_ID"));
  const adapter::RegisteredAdapter harness = KIV_TRY(resolve_harness(
      home, request.adapter, "the endpoint lifecycle verbs bring up harness endpoints"));
  const auto resumed =
      request.resume ? live::session_to_resume(home, id, *request.resume) : std::nullopt;
  const auto running = ipc::ensure_running_outcome(home);
  if (!running) return failed("ENDPOINT_RUN_DAEMON_FAIL:{}: {}", id, running.error());
  // The operator's stop stands, and the line before this one says so: nothing can be brought up.
  if (*running == ipc::EnsureOutcome::declined) {
    return failed(
        "ENDPOINT_RUN_DAEMON_FAIL:{}: the daemon was stopped by the operator — nothing was started",
        id);
  }
  if (hosting::session_truth(home, id) == hosting::SessionTruth::live) {
    return resumed ? join_live_session(home, id, request.attach) : refuse_conflict(id);
  }

  hosting::HarnessLaunch launch{.endpoint = id,
                                .adapter = request.adapter,
                                .session_id = resumed.value_or(hosting::mint_session_id()),
                                .manifest = harness.manifest,
                                .cwd = folder_to_run_in(home, id, request, resumed.has_value()),
                                .resume = resumed.has_value(),
                                .adapter_dir = harness.record.source_dir,
                                .node_label = trust::os_hostname()};
  if (const auto size = request.attach ? attach::Console().size() : std::nullopt) {
    launch.rows = std::min(size->rows, terminal::longest_side);
    launch.cols = std::min(size->cols, terminal::longest_side);
  }
  KIV_TRY(resolve_home_and_write_skeleton(
      home,
      {.id = id, .adapter = request.adapter, .home_subnet = request.subnet, .cwd = launch.cwd}));
  const auto launched = endpoint::launch_session(home, launch);
  if (!launched) return failed("ENDPOINT_RUN_FAIL:{}: {}", id, launched.error());
  if (!*launched) return refuse_conflict(id);
  const auto pid = (*launched)->pid;
  os::eprintln("ENDPOINT_RUN:{} adapter={} session={} pid={}", id, launch.adapter,
               launch.session_id, pid ? fmt::to_string(*pid) : "-");
  return join_new_session(home, id, launch.adapter, pid, request.attach);
}

}  // namespace

int cmd_endpoint_run(const Home& home, const BringUp& request) {
  return status_of(bring_up(home, request));
}

std::optional<std::string> decide_adapter(const Home& home, const EndpointId& id,
                                          std::optional<std::string> preferred) {
  auto adapter = endpoint::pick_adapter(home, std::move(preferred));
  if (adapter) return *std::move(adapter);
  if (adapter.error().empty()) {
    guidance_line(fmt::format(
        "NO_HARNESS_ADAPTER:{}: this node has no registered harness adapter to run a session under "
        "(`kiv adapter list`; `kiv adapter add <path>` registers one from its folder)",
        id));
  } else {
    os::eprintln("ADAPTER_UNDECIDED:{}: name one with --adapter — this node has: {}", id,
                 text::join(adapter.error(), ", "));
  }
  return std::nullopt;
}

std::optional<std::string> checked_folder(const EndpointId& id, std::string_view typed) {
  auto folder = endpoint::working_folder(typed);
  if (!folder) os::eprintln("INVALID_CWD:{}: '{}' is not a directory", id, typed);
  return folder;
}

Command endpoint_create_command() {
  return Command("create", "Create a NEW endpoint; it starts no session")
      .details(endpoint_help::create)
      .positional("new_id", "The new endpoint's id (charset: alphanumeric, `-`, `_`)")
      .option("--subnet", endpoint_help::create_subnet)
      .option("--adapter", endpoint_help::create_adapter)
      .option("--cwd",
              "The project folder the harness runs in (defaults to the directory this command is "
              "run from)",
              {.value_name = "DIR"})
      .runs(cmd_endpoint_create);
}

}  // namespace kiv::cli
