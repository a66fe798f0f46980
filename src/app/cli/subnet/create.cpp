#include "app/cli/node/announce.h"
#include "app/cli/subnet/checks.h"
#include "app/cli/subnet/help.h"
#include "app/cli/subnet/key_material.h"
#include "app/cli/subnet/prompts.h"
#include "app/cli/subnet/sync_home.h"
#include "app/cli/subnet/verbs.h"
#include "base/json/names.h"
#include "base/text/ascii.h"
#include "core/trust/surface.h"
#include "service/membership/founding.h"

namespace kiv::cli::subnet {
namespace {

using membership::Minted;
using trust::Mode;

constexpr int mode_questions = 3;

int refuse_held_name(const SubnetName& name) {
  return misused("SUBNET_EXISTS:{0} — already a member; `kiv subnet show-code {0}` shows its code",
                 name);
}

Step<Mode> choose_mode(const Invocation& call, const SubnetName& name) {
  if (call.has("--open")) return Mode::open;
  if (call.has("--closed")) return Mode::closed;

  os::eprintln(
      "Control-surface mode for subnet '{}' — the default posture for subjects no access rule "
      "names:\n"
      "  open    — allowed (today's fleet behavior)\n"
      "  closed  — blocked unless an explicit rule allows\n"
      "This is captured by each node as it joins, and there is no default: type one.",
      name);
  for (int asked = 0; asked < mode_questions; ++asked) {
    const auto answer = prompt_line("open or closed? ");
    if (!answer) break;
    if (const auto mode = json::from_name<Mode>(text::ascii_lower(*answer))) return *mode;
    os::eprintln("Type `open` or `closed`.");
  }
  return fail(misused(
      "MODE_REQUIRED: subnet '{}' not created — its control-surface mode has no default and must "
      "be "
      "stated: re-run with `--open` (unlisted subjects allowed) or `--closed` (unlisted subjects "
      "blocked unless a rule allows)",
      name));
}

Step<Minted> mint(const Invocation& call) {
  const SubnetName name = KIV_TRY(new_subnet_name(call.text("name")));
  if (KIV_TRY(load_subnets(call.home())).find(name)) return fail(refuse_held_name(name));
  return Minted{.name = name, .mode = KIV_TRY(choose_mode(call, name))};
}

void warn_of_uncaptured_mode(const Minted& subnet, const Error& error) {
  os::eprintln(
      "CAPTURE_FAIL: subnet '{0}' was created, but its declared mode '{1}' is NOT enforced on this "
      "node: {2} — this node falls back to OPEN for '{0}' until `kiv api access-refresh {0}` is "
      "run "
      "from its engine room",
      subnet.name, json::name_of(subnet.mode), error);
}

int cmd_subnet_create(const Invocation& call) {
  const std::string reason = rerun_elevated(
      fmt::format("creating subnet '{}' reveals its joining secret", call.text("name")));
  if (const auto status = hand_over_unless_elevated(call, reason)) return *status;

  const auto subnet = mint(call);
  if (!subnet) return subnet.error();
  const auto captured = run_admin_capture_proof(subnet->name, subnet->admin_seed, "create");
  if (!captured) return failed("{}", captured.error());

  const auto founded = membership::save_minted(call.home(), *subnet);
  if (!founded) {
    if (founded.error().kind == ErrorKind::already_exists) return refuse_held_name(subnet->name);
    return failed("SAVE_FAIL: freshly minted subnet not persisted: {}", founded.error());
  }
  if (founded->capture_error) warn_of_uncaptured_mode(*subnet, *founded->capture_error);
  if (const int status = ensure_daemon_announced(call.home())) return status;

  os::print("{}", member_key_block(JoinCode::current(subnet->name, subnet->member_seed)));
  os::eprintln("SUBNET CREATED: {} (this node is the sole seed-holder)", subnet->name);
  announce_sync_home(founded->adopted);
  return 0;
}

}  // namespace

Command create_command() {
  return Command("create", "Mint a fresh subnet and print its joining material")
      .details(help::create)
      .positional("name", "The new subnet's name")
      .flag("--open",
            "Unlisted subjects are ALLOWED on every control surface (today's fleet posture). Skips "
            "the mode question — for scripted creation",
            {.conflicts = {"--closed"}})
      .flag("--closed",
            "Unlisted subjects are BLOCKED unless an explicit rule allows. Skips the mode question "
            "— for scripted creation")
      .after_help(trust::surface::control_surfaces)
      .runs(cmd_subnet_create);
}

}  // namespace kiv::cli::subnet
