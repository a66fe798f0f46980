// kiv go: whatever an endpoint's state needs to put the user at its controls.
#include <unistd.h>

#include "app/attach/holder.h"
#include "app/attach/owner.h"
#include "app/cli/endpoint/bring_up.h"
#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/rest.h"
#include "app/cli/endpoint/verbs.h"
#include "app/cli/rc.h"
#include "app/endpoint/defaults.h"
#include "base/os/fd.h"
#include "base/os/prompt.h"
#include "base/text/quote.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "service/hosting/session_probe.h"
#include "service/live/ledger_resume.h"

namespace kiv::cli {
namespace {

using peer::AttachIntent;

int bring_up_and_attach(const Home& home, const EndpointId& id, const home::InfoJson& info) {
  // Decided first: an endpoint that cannot be brought up is not woken.
  const auto remembered = endpoint::endpoint_defaults(home, id);
  const auto adapter = decide_adapter(home, id, remembered.adapter);
  if (!adapter) return 2;
  if (info.rest.state == home::RestState::suspended && cmd_endpoint_wake(home, id) != 0) return 1;
  return cmd_endpoint_run(home, {.id = id.str(),
                                 .adapter = *adapter,
                                 .resume = live::latest_harness_session(home, id),
                                 .cwd = remembered.cwd,
                                 .attach = AttachIntent::control});
}

// The person is told who that is in words; a verdict keeps the node's key for programs.
bool ask_to_kick(std::string_view target, std::string_view holder) {
  const std::string named =
      holder.empty() ? "" : fmt::format(" (currently driven from {})", holder);
  return os::confirm(fmt::format(
      "'{}' is being driven{}. Kick them off and take control? [y/N]: ", target, named));
}

bool confirm_kick(const Home& home, const EndpointId& id,
                  const std::optional<std::string>& driven_by) {
  if (os::is_terminal(STDIN_FILENO)) {
    return ask_to_kick(id.str(), driven_by ? attach::holder_named(home, *driven_by) : "");
  }
  const std::string holder =
      driven_by ? fmt::format(" (currently driven from {})", text::escape_controls(*driven_by))
                : "";
  os::eprintln(
      "GO_CONTROLLED:{0}: someone is at its controls{1} and there is no terminal here to confirm a "
      "kick — take it deliberately with `kiv rc {0} --take`, or watch without disturbing them with "
      "`kiv rc {0} --view`",
      id, holder);
  return false;
}

// Only the session's node knows who holds its controls: it says so when asked for them, and on a
// terminal the person is asked then whether to take them over.
int go_elsewhere(const Home& home, const std::string& target) {
  if (!os::is_terminal(STDIN_FILENO)) return run_rc(home, {.target = target});
  const auto attached = attach::run_attach_inner(
      home, {.target = target,
             .confirm_take = [&](std::string_view holder) { return ask_to_kick(target, holder); }});
  if (attached) return 0;
  if (attached.error().kind == attach::AttachFail::declined) {
    return succeeded("GO_CANCELLED:{}: left at its controls; nothing attached", target);
  }
  return report_attach_failure(target, attached.error());
}

int cmd_go(const Invocation& call) {
  const Home& home = call.home();
  const std::string& target = call.text("id");
  if (target == protocol::engine_room_id) return run_rc(home, {.target = target});
  if (target.contains('@')) return go_elsewhere(home, target);
  const auto id = EndpointId::parse(target);
  if (!id || !endpoint::endpoint_exists(home, *id)) {
    // A bare id goes by this node's endpoints alone; one that another node serves is named so.
    if (const auto there =
            id ? attach::owner_resolver(home).visible_instance(target) : std::nullopt) {
      const std::string node = there->node_label.value_or(std::string(there->node));
      return advise(2,
                    "NO_SUCH_ENDPOINT:{0}: nothing here by that name — '{0}' is on {1}: `kiv go "
                    "{0}@{1}` takes you there",
                    target, node);
    }
    return advise(2,
                  "NO_SUCH_ENDPOINT:{0}: nothing here by that name — mint it with `kiv endpoint "
                  "create {0}`, or check the spelling with `kiv endpoint list`",
                  target);
  }
  const bool is_live = hosting::session_truth(home, *id) == hosting::SessionTruth::live;
  const auto info = home::read_info(home::Perch(home, *id)).value_or(home::InfoJson{});
  if (!is_live) return bring_up_and_attach(home, *id, info);
  if (info.seats.controlled && !confirm_kick(home, *id, info.seats.driven_by)) {
    // Declined at the prompt, it is the user's choice; with no terminal to ask, a failure.
    if (os::is_terminal(STDIN_FILENO)) {
      return succeeded("GO_CANCELLED:{}: left at its controls; nothing attached", *id);
    }
    return failed("GO_CANCELLED:{}: left at its controls; nothing attached", *id);
  }
  const AttachIntent intent = info.seats.controlled ? AttachIntent::take : AttachIntent::control;
  return attach_terminal(home, {.target = target, .intent = intent, .skip_probe = true});
}

}  // namespace

Command go_command() {
  return Command("go", "Take me to this endpoint — whatever state it is in")
      .details(endpoint_help::go)
      .positional("id", "The endpoint id to be taken to")
      .runs(cmd_go);
}

}  // namespace kiv::cli
