// `kiv knock`: ask an endpoint for reach, answer the asks that come, and mint and present invite
// codes.
#include "app/cli/knock/knock.h"

#include <algorithm>
#include <array>

#include "app/cli/knock/legs.h"
#include "core/trust/surface.h"

namespace kiv::cli {
namespace {

// The subcommand names knock_retired_flag recognises. They must match the subcommands registered
// in knock_command: if `approve` were dropped here, its retired flags would be reported against
// the bare `kiv knock` and answered with --send-receive advice.
constexpr std::array<std::string_view, 6> verbs = {"send", "list",     "approve",
                                                   "deny", "new-code", "redeem"};

constexpr std::string_view long_help =
    "Bare `kiv knock <target>` sends the request; it lands in that endpoint's inbox and is never "
    "pushed at its agent — someone has to look. `kiv knock list` shows what is waiting for you, "
    "`approve` and `deny` answer it. `new-code` mints an invite you can hand out, and `redeem` "
    "presents one you were given.\n\n"
    "A subcommand name always wins over the bare target, so an endpoint whose id is `send`, "
    "`list`, `approve`, `deny`, `new-code` or `redeem` is knocked as `kiv knock send <id>`.";

constexpr std::string_view surfaces_help =
    "Surfaces to request: a comma list, or ALL. Case is ignored; an unrecognised name is refused "
    "and the known ones are listed. A knock asks for MSG by default — only use --surfaces if you "
    "need more than MSG";
constexpr std::string_view for_help =
    "Knock on behalf of a local endpoint (verified to exist here)";
constexpr std::string_view send_only_help =
    "Ask to reach them, and deliberately not the reverse. Required unless you choose "
    "--send-receive: a knock must say which way reach runs for YOUR side";
constexpr std::string_view send_receive_help =
    "Also open YOUR OWN side to them, so reach runs both ways the moment they answer. Written by "
    "your own daemon, only for the endpoint you knocked, and only once";

// Handler of the bare form. The target is declared optional because the same command also takes
// subcommands, which leaves its absence to be caught here; send_leg reads it as given.
int cmd_knock_bare(const Invocation& call) {
  if (!call.has("target")) {
    return failed(
        "KNOCK_NO_TARGET: name the endpoint to knock (`kiv knock <target>`), or pick a subcommand "
        "— `send`, `list`, `approve`, `deny`, `new-code`, `redeem`");
  }
  return knock::send_leg(call);
}

// The bare form's arguments stand before a subcommand only by mistake.
template <int (*leg)(const Invocation&)>
int routed(const Invocation& call) {
  // The parent invocation holds what was parsed before the subcommand name. `kiv knock --for alice
  // list` sets --for there, while `kiv knock list --for alice` sets it on the call itself, so the
  // second passes and the first is refused. Running the leg anyway would quietly ignore the
  // earlier option.
  const Invocation parent(call.parent());
  // These are the names the bare command declares; an option added in with_send_flags belongs in
  // this list too, or it would slip past the check.
  for (const std::string_view name :
       {"target", "--surfaces", "--for", "--send-only", "--send-receive"}) {
    if (!parent.has(name)) continue;
    return failed(
        "KNOCK_BARE_ARGS_WITH_SUBCOMMAND: a target and `--surfaces`/`--for`/`--send-only`/"
        "`--send-receive` belong to the bare `kiv knock <target>` form. `kiv knock {}` takes its "
        "own arguments after the subcommand name; nothing was done",
        call.command());
  }
  return leg(call);
}

// Shared by the bare command and `send`, since both end in send_leg, which reads these four names.
// The directionality flags are both optional to the parser; refuse_directionality is what demands
// exactly one.
Command with_send_flags(Command command) {
  return std::move(command)
      .option("--surfaces", surfaces_help, {.value_name = "S1,S2|ALL"})
      .option("--for", for_help, {.value_name = "ENDPOINT"})
      .flag("--send-only", send_only_help)
      .flag("--send-receive", send_receive_help);
}

}  // namespace

std::optional<std::string> knock_retired_flag(std::span<const std::string> words) {
  // Works on raw words, so it finds the first word `knock` wherever it stands. With no such word,
  // or nothing after it, there is nothing to refuse: `send knock` passes.
  const auto knock = std::ranges::find(words, "knock");
  if (knock == words.end() || knock + 1 == words.end()) return std::nullopt;
  std::string_view verb;
  // Only the word straight after `knock` can be the verb. In `knock alice approve --mutual` the
  // verb stays empty and the refusal speaks of plain `kiv knock`.
  if (std::ranges::find(verbs, *(knock + 1)) != verbs.end()) verb = *(knock + 1);
  // Starts at the verb or target itself, so a retired flag directly after `knock` is caught too.
  for (auto word = knock + 1; word != words.end(); ++word) {
    // Past `--` the words are operands, so a target spelled like a flag is left alone.
    if (*word == "--") break;
    // These options take their value from the next word, which must be stepped over, or a value
    // that looks like a retired flag would be refused. In `approve k-1 --monic --mutual` the
    // increment lands on --mutual and the loop then moves past it. With the option as last word
    // the scan ends. The `--monic=text` spelling is a single word, matches nothing here and skips
    // nothing.
    if (*word == "--surfaces" || *word == "--for" || *word == "--subnet" || *word == "--monic") {
      if (++word == words.end()) break;
      continue;
    }
    // Whole-word comparison: `--mutual=1` is not caught and is left to the parser.
    if (*word != "--mutual" && *word != "--one-way") continue;
    const std::string command = verb.empty() ? "kiv knock" : fmt::format("kiv knock {}", verb);
    std::string advice;
    // Approving and minting have no replacement flag, so the advice is to knock back; elsewhere
    // the old name maps onto a new one, --mutual to --send-receive and --one-way to --send-only.
    if (verb == "approve" || verb == "new-code") {
      advice =
          "an approval and a mint declare no directionality at all — accepting is your own "
          "side's act. To reach them back, knock back: `kiv knock <them> --send-receive`";
    } else {
      advice = fmt::format("say {}", *word == "--mutual" ? "--send-receive" : "--send-only");
    }
    return fmt::format("KNOCK_FLAG_RETIRED: `{}` no longer takes {} — {}. Nothing was done",
                       command, *word, advice);
  }
  return std::nullopt;
}

// Builds the whole command tree. The bare command carries its own handler and an optional target;
// each subcommand goes through routed, so arguments given before its name are refused ahead of its
// leg. The option names here are the keys the legs look up with has and text, so a rename must be
// made in both places, as well as in knock_retired_flag's list of options that take a value.
Command knock_command() {
  return with_send_flags(Command("knock",
                                 "Ask an endpoint to let you reach it, and answer the asks you "
                                 "receive")
                             .details(long_help)
                             .optional_positional(
                                 "target", "The endpoint to ask — the bare form of `knock send`",
                                 {.value_name = "TARGET"}))
      .after_help(trust::surface::control_surfaces)
      .runs(cmd_knock_bare)
      .subcommand(with_send_flags(
                      Command("send", "Ask `target` to let you reach it")
                          .positional("target", "The endpoint to ask", {.value_name = "TARGET"}))
                      .after_help(trust::surface::control_surfaces)
                      .runs(routed<knock::send_leg>))
      .subcommand(Command("list", "Show the knocks waiting for you")
                      .option("--for", "Show another local endpoint's inbox (yours by default)",
                              {.value_name = "ENDPOINT"})
                      .flag("--json")
                      .runs(routed<knock::list_leg>))
      .subcommand(
          Command("approve", "Approve a waiting knock")
              .positional("id", "The knock id, as shown by `kiv knock list`", {.value_name = "ID"})
              .option("--surfaces",
                      "Grant exactly these surfaces (comma list). Omit with --approve-requested to "
                      "grant what was asked for. Case is ignored; an unrecognised name is refused "
                      "and the known ones are listed",
                      {.value_name = "S1,S2"})
              .flag("--approve-requested", "Grant precisely what the knock requested")
              .flag("--admit-node",
                    "Confirm a grant that admits the knocker's whole machine — needed when a "
                    "requested surface carries no proven sender")
              .option("--monic",
                      "Record a standing note about the knocker in your own mind, imparted when "
                      "the approval lands. A note you already hold about them wins — it is kept "
                      "and named rather than replaced",
                      {.value_name = "MESSAGE"})
              .after_help(trust::surface::control_surfaces)
              .runs(routed<knock::approve_leg>))
      .subcommand(
          Command("deny", "Refuse a waiting knock")
              .positional("id", "The knock id, as shown by `kiv knock list`", {.value_name = "ID"})
              .runs(routed<knock::deny_leg>))
      .subcommand(
          Command("new-code", "Mint an invite code that grants the named surfaces when redeemed")
              .option("--surfaces",
                      "Surfaces the code grants: a comma list, or ALL. Case is ignored; an "
                      "unrecognised name is refused and the known ones are listed",
                      {.value_name = "S1,S2|ALL"})
              .flag("--for-node", "Mint a NODE-target code (engine room only)")
              .flag("--admit-node",
                    "Acknowledge that redeeming this code admits the redeemer's whole MACHINE. "
                    "Required when the code grants a surface that carries no proven sender, "
                    "because such a surface can only bind a node subject")
              .option("--subnet",
                      "Which of your subnets to seal the code to — a comma list, or repeat the "
                      "flag. OMIT IT to seal for every subnet you belong to, which is the default. "
                      "A redeemer must share one of the sealed subnets to read the code's route at "
                      "all, so naming fewer narrows who can redeem",
                      {.value_name = "NAME[,NAME…]", .repeat = Repeat::comma_list})
              .option("--monic",
                      "Record a standing note about whoever redeems this code, imparted into your "
                      "own mind when they do",
                      {.value_name = "MESSAGE"})
              .after_help(trust::surface::control_surfaces)
              .runs(routed<knock::new_code_leg>))
      .subcommand(
          Command("redeem", "Present an invite code you were given")
              .positional("code", "The code", {.value_name = "CODE"})
              .flag("--send-only",
                    "Take the reach the code grants, and deliberately not the reverse. Required "
                    "unless you choose --send-receive")
              .flag("--send-receive",
                    "Also open YOUR OWN side to the code's target, armed against this code before "
                    "it is presented and written only if the redemption is proven. A refusal "
                    "disarms it; no answer leaves it armed")
              .runs(routed<knock::redeem_leg>));
}

}  // namespace kiv::cli
