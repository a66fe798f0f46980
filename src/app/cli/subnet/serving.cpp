// leave, detach and attach.

#include "service/membership/serving.h"

#include "app/cli/subnet/checks.h"
#include "app/cli/subnet/help.h"
#include "app/cli/subnet/verbs.h"
#include "base/text/ascii.h"

namespace kiv::cli::subnet {
namespace {

// The gate comes before the lookup of the name, so a call that it stops learns nothing about which
// subnets are held.
int cmd_subnet_leave(const Invocation& call) {
  if (const auto status = gate_trust_change(call, "leaving a subnet")) return *status;
  const auto subnet = held_subnet(call.home(), call.text("name"));
  if (!subnet) return subnet.error();

  const auto dropped = membership::leave(call.home(), subnet->name);
  if (dropped) {
    // The count is of roster members dropped on this node. Leaving changes nothing on the other
    // members, hence the advice to rotate there.
    return succeeded(
        "LEFT:{} (seed removed, {} roster member(s) dropped). The remaining members still hold the "
        "old seed — rotate it there if this machine must not rejoin.",
        subnet->name, *dropped);
  }
  // This fault comes after the membership is gone, so it has its own word: the operator is left
  // with roster rows of a subnet that is no longer held, and not with a leave that did nothing.
  if (dropped.error().kind == membership::LeaveFault::roster) {
    return failed("LEAVE_ROSTER_FAIL:{}: {} (membership already removed)", subnet->name,
                  dropped.error());
  }
  return failed("LEAVE_FAIL:{}: {}", subnet->name, dropped.error());
}

// One handler serves both verbs and tells them apart by the command's name. A verb other than
// "detach" counts as attach, so a new command that uses this handler needs a case of its own.
int cmd_subnet_attachment(const Invocation& call) {
  const bool detach = call.command() == "detach";
  const std::string_view state = detach ? "detached" : "attached";
  const auto subnet = held_subnet(call.home(), call.text("name"));
  if (!subnet) return subnet.error();
  const SubnetName& name = subnet->name;

  // The result has two layers: an error if the change could not be saved, else a bool that says
  // whether the state really changed. Detaching a subnet that is already detached gives false,
  // which is reported but is no failure.
  const auto changed = membership::set_detached(call.home(), name, detach);
  if (!changed) return failed("ATTACHMENT_SAVE_FAIL:{}: {}", name, changed.error());
  if (*changed) {
    os::eprintln("{}:{} (takes effect within one pump cadence)", text::ascii_upper(state), name);
  } else {
    os::eprintln("NO_EDGE:{} (already {})", name, state);
  }
  // Reached after NO_EDGE too, so `detach lab --save` on a detached subnet still writes the
  // startup default.
  if (!call.has("--save")) return 0;

  const auto saved = membership::set_detached_at_start(call.home(), name, detach);
  // If this save fails, the change made above stays in force; only the startup default is not
  // updated.
  if (!saved) return failed("CONFIG_SAVE_FAIL:{}: {}", name, saved.error());
  return succeeded("SAVED:{} startup default = {}", name, state);
}

// Adds what detach and attach share, through Command's with(). It takes the command by value and
// moves it on, so the chain of calls in each factory goes on with the result.
Command sets_attachment(Command command) {
  return std::move(command)
      .flag("--save", "Also persist as the startup default (survives daemon restarts)")
      .runs(cmd_subnet_attachment);
}

}  // namespace

Command leave_command() {
  return Command("leave", "Exit a subnet: drop its membership and trust material from this node")
      .details(help::leave)
      .positional("name", "The held subnet to leave")
      .runs(cmd_subnet_leave);
}

Command detach_command() {
  return Command("detach", "Stop serving a held subnet (the daemon keeps running)")
      .details(help::detach)
      .positional("name", "The held subnet to stop serving")
      .with(sets_attachment);
}

Command attach_command() {
  return Command("attach", "Resume serving a detached subnet")
      .details(help::attach)
      .positional("name", "The held subnet to serve again")
      .with(sets_attachment);
}

}  // namespace kiv::cli::subnet
