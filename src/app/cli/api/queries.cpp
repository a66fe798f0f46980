/*
 * Answers questions about an endpoint or an adapter. Endpoint questions read the perch's records
 * and are refused when there are none; adapter questions read the manifest of the call and are
 * refused without one. Most handlers leave the state as it was, but the hint handler also marks
 * its line as seen for the session.
 */
#include "app/cli/api/help.h"
#include "app/cli/api/verbs.h"
#include "app/cli/message_io.h"
#include "core/home/caller.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "service/harness/endpoint_info.h"
#include "service/harness/hints.h"

namespace kiv::cli::api {
namespace {

int no_perch(std::string_view id) { return refused("NO_ENDPOINT:{} has no perch", id); }

int cmd_driven_by(const ApiCall& call, const EndpointId& id) {
  const auto info = home::read_info(home::Perch(call.home(), id));
  if (!info) return no_perch(id);
  // A dash stands for no driver, as in `DRIVEN_BY:kit:-`, so the line keeps its three fields.
  os::println("DRIVEN_BY:{}:{}", id, info->seats.driven_by.value_or("-"));
  return 0;
}

int cmd_endpoint_info(const ApiCall& call) {
  // The caller's own perch is looked up only if no id was given; a wrong id is never replaced by
  // it.
  const auto named = call.has("id") ? call.optional_text("id") : home::detect_self_id(call.home());
  if (!named) return refused("NO_SELF: no <id> given and this session resolves no local perch");
  // A name that does not parse ends in the same NO_ENDPOINT refusal as a well-formed one without a
  // perch.
  const auto id = PerchName::parse(*named);
  const auto info = id ? harness::endpoint_info(call.home(), *id) : std::nullopt;
  return info ? print_json(*info) : no_perch(*named);
}

int cmd_capability(const ApiCall& call) {
  const auto& manifest = call.context().manifest;
  if (!manifest) return refused("NO_MANIFEST: capability needs --manifest");
  for (const auto& type : manifest->adapter.hostable_types) os::println("{}", type);
  return 0;
}

int cmd_hint(const ApiCall& call) {
  const auto& manifest = call.context().manifest;
  if (!manifest) return refused("NO_MANIFEST: hint needs --manifest");
  // Checked before stdin is read, so an adapter without hints does not wait for a message.
  if (manifest->hints.empty()) return 0;
  // Unreadable input counts as an empty message, which ends quietly with status 0.
  const std::string message = read_body().value_or("");
  if (message.empty()) return 0;
  const auto session = SessionKey::of(call.text("--session"));
  // Choosing and marking are one call, made before the print. A repeat of the message in the same
  // session therefore does not get this line again.
  if (const auto line = harness::select_and_mark_hint(call.home(), *manifest, session, message)) {
    os::println("{}", *line);
  }
  return 0;
}

}  // namespace

Command driven_by_command() {
  return Command("driven-by", "Report which node (if any) is remote-driving this endpoint")
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_driven_by>);
}

Command endpoint_info_command() {
  return Command("endpoint-info", help::endpoint_info)
      .optional_positional("id",
                           "The endpoint id to report on. Omit to self-resolve the caller's perch")
      .runs(ungated<cmd_endpoint_info>);
}

Command capability_command() {
  return Command("capability", "Print the adapter's declared capability (`hostable_types`)")
      .runs(ungated<cmd_capability>);
}

Command hint_command() {
  return Command("hint", help::hint)
      .details(help::hint_details)
      .required_option("--session", "The harness session id keying the once-per-session seen-set")
      .runs(ungated<cmd_hint>);
}

}  // namespace kiv::cli::api
