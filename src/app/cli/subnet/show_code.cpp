/*
 * Prints the current pairing code of one held subnet, either as a block for the terminal or as a
 * JSON object. The subnet is chosen first, then its seed is read, and only then is elevation
 * demanded, so that a wrong name or an unreadable seed is reported without it. The code is
 * computed last, from the seed, once the process may show it.
 */
#include "app/cli/subnet/checks.h"
#include "app/cli/subnet/help.h"
#include "app/cli/subnet/key_material.h"
#include "app/cli/subnet/verbs.h"
#include "base/text/split.h"

namespace kiv::cli::subnet {
namespace {

// The named subnet, or else the only one.
Step<trust::SubnetRecord> resolve(const Home& home, const std::optional<std::string>& name) {
  // Loaded once and used for the lookup, the count and the names in the message, so all three
  // agree.
  const trust::SubnetStore store = KIV_TRY(load_subnets(home));
  if (name) return held_subnet(store, *name);
  // Leaving out the name works only where there is no choice: with "lab" alone it gives "lab", and
  // with "lab" and "home" it lists both and asks for one.
  if (store.subnets.size() == 1) return store.subnets.front();
  if (store.subnets.empty()) {
    return fail(misused(
        "NO_SUBNETS: this node belongs to no subnet — mint one with `kiv subnet create <name>`"));
  }
  return fail(misused(
      "AMBIGUOUS_SUBNET: this node holds {} subnets ({}) — name one: `kiv subnet show-code <name>`",
      store.subnets.size(), text::join(store.names(), ", ")));
}

int cmd_subnet_show_code(const Invocation& call) {
  const auto subnet = resolve(call.home(), call.optional_text("name"));
  if (!subnet) return subnet.error();
  const auto seed = subnet->seed_bytes();
  if (!seed) {
    return failed("CORRUPT_SEED:{} — stored seed is unreadable; re-pair to re-provision",
                  subnet->name);
  }
  const std::string reason = fmt::format(
      "showing the code for subnet '{}' off this node needs an elevated process (run as "
      "administrator / root). Without elevation, read the current code from your authenticator app "
      "instead — the seed was provisioned there at pairing.",
      subnet->name);
  // A status here means that this process must stop, so nothing derived from the seed may be
  // printed above this line.
  if (const auto status = hand_over_unless_elevated(call, reason)) return *status;

  const JoinCode code = JoinCode::current(subnet->name, *seed);
  // The JSON form returns before the text output and carries the same code and URI, so both need
  // the elevation checked above.
  if (call.json()) {
    return print_json(
        json::Object{{"subnet", code.subnet}, {"code", code.code}, {"otpauth_uri", code.uri}});
  }
  os::print("{}", code_block(code));
  return succeeded("TOTP:{} (elevated)", subnet->name);
}

}  // namespace

Command show_code_command() {
  return Command("show-code", "Show a subnet's current 6-digit pairing code (+ URI and QR)")
      .details(help::show_code)
      .optional_positional("name",
                           "Which subnet's code to show. Required only when the node holds several")
      .runs(cmd_subnet_show_code);
}

}  // namespace kiv::cli::subnet
