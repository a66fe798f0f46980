// `kiv endpoint access` and `kiv node access`: the rosters when bare, and the verbs that change
// the rules.
#include "app/cli/access/access.h"

#include <algorithm>

#include "app/cli/access/help.h"
#include "app/cli/access/mutation.h"
#include "app/cli/access/notices.h"
#include "app/cli/access/roster_view.h"
#include "base/cmdline/markup.h"
#include "base/json/shape.h"
#include "base/text/ascii.h"
#include "core/home/caller.h"
#include "core/home/perch_entries.h"
#include "core/peer/node_names.h"
#include "core/peer/projection.h"
#include "core/peer/snapshots.h"
#include "core/trust/engine_room.h"
#include "core/trust/ruleset.h"
#include "core/trust/subnet_store.h"
#include "core/trust/surface.h"

namespace kiv::cli {
namespace {

using trust::AccessRule;
using trust::AccessStore;
using trust::Subject;

// The roster views.

struct AccessTargetJson {
  std::string endpoint;
  bool locked = false;
  std::vector<std::string> open_by_surface_default;
  std::vector<RosterItem> entities;
};

// Gets one target for each endpoint that passes the view's filter, and stays empty when none does.
struct AccessRosterJson {
  std::vector<AccessTargetJson> targets;
};

// The shape is a function-local static, built on the first call, so the returned reference stays
// valid for the life of the program. A new member of the struct reaches the JSON only once it is
// listed here too.
const json::Shape<AccessTargetJson>& shape_of(json::For<AccessTargetJson>) {
  static const json::Shape<AccessTargetJson> shape{
      json::required("endpoint", &AccessTargetJson::endpoint),
      json::required("locked", &AccessTargetJson::locked),
      json::required("open_by_surface_default", &AccessTargetJson::open_by_surface_default),
      json::required("entities", &AccessTargetJson::entities),
  };
  return shape;
}

const json::Shape<AccessRosterJson>& shape_of(json::For<AccessRosterJson>) {
  static const json::Shape<AccessRosterJson> shape{
      json::required("targets", &AccessRosterJson::targets)};
  return shape;
}

// Reads the surface table and no rules, so cmd_access_view puts the same list under every target
// of its JSON document.
std::vector<std::string> default_on_surfaces() {
  std::vector<std::string> names;
  for (const auto& row : trust::surface::table()) {
    if (row.default_on) names.emplace_back(row.name);
  }
  return names;
}

bool is_local_endpoint(const std::vector<home::PerchEntry>& local, std::string_view id) {
  return std::ranges::any_of(local, [&](const home::PerchEntry& entry) { return entry.id == id; });
}

// An empty result means that the word may be used as an endpoint name. Otherwise the value is the
// exit code, and the message has already been given. With no such endpoint, `kiv endpoint access
// LIST` is refused just like `list`, because the comparison ignores ASCII case.
std::optional<int> refuse_retired_word(const AccessStore& store,
                                       const std::vector<home::PerchEntry>& local,
                                       std::string_view target) {
  // This must come before the word comparison: an endpoint that really is called `list` or
  // `rules`, known by a stored entry or by a local perch, keeps its roster view.
  if (store.lookup(target) || is_local_endpoint(local, target)) return std::nullopt;
  std::string_view hint;
  if (text::equals_ignoring_ascii_case(target, "list")) {
    hint =
        "the roster view replaced it — run `kiv endpoint access` (bare), or name an endpoint to "
        "scope it";
  } else if (text::equals_ignoring_ascii_case(target, "rules")) {
    hint =
        "the granular rule list is now viewable per named entity — run `kiv endpoint access "
        "--endpoint-rules <ID>`, `--node-rules <NODE>`, or `--subnet-rules <SUBNET>`";
  } else {
    return std::nullopt;
  }
  return failed(
      "ACCESS_VERB_RETIRED:{0} — `kiv endpoint access {0}` is a retired subcommand, and it is NOT "
      "being read as an endpoint name: {1}. (Nothing was read and nothing was written. This used "
      "to answer \"no access entities ruled for '{0}'\", which is true of any name nobody has "
      "ruled and reads exactly like a real result.)",
      target, hint);
}

// One subject to search for. print_drill compares both parts for equality with a rule's subject,
// so the value has to be spelled as the rule stores it.
struct Drill {
  Subject::Kind kind;
  std::string value;
};

// Of several drill-down flags, the first of this order that is given is taken.
std::optional<Drill> drill_of(const Invocation& call) {
  if (auto id = call.optional_text("--endpoint-rules"))
    return Drill{Subject::Kind::sender_endpoint, *std::move(id)};
  // The value is taken as typed. Unlike `--node` of the verbs that change rules, it does not pass
  // through resolve_node_spelling, which is why the option's help asks for the pubkey hex.
  if (auto node = call.optional_text("--node-rules"))
    return Drill{Subject::Kind::node, *std::move(node)};
  if (auto subnet = call.optional_text("--subnet-rules"))
    return Drill{Subject::Kind::subnet_wildcard, *std::move(subnet)};
  return std::nullopt;
}

// Lists the rules whose subject is exactly the drill's, narrowed to one target endpoint if the
// user named one. No match is no error: the empty row set is printed and the exit code is 0.
int print_drill(const Home& home, const AccessStore& store, const Drill& drill,
                const std::optional<std::string>& target, bool as_json) {
  const auto rows = trust::ruleset_rows_where_with(
      store,
      [&](std::optional<std::string_view> endpoint, const AccessRule& rule) {
        // Kind and value must both match, so a sender endpoint and a subnet that share a name are
        // not confused. With target `bob`, a row for endpoint `amy` is dropped, while a row that
        // comes with no endpoint is kept, whatever the target.
        if (rule.subject.kind != drill.kind || rule.subject.value != drill.value) return false;
        return !endpoint || !target || *endpoint == *target;
      },
      trust::node_label_map(home));
  if (as_json) return print_json(rows);
  os::print("{}", trust::render_ruleset_table(rows));
  return 0;
}

// Maps endpoint ids to the label of their node and the subnets they are seen in, for
// roster_for_target. Local perches go in first, and try_emplace never overwrites, so an id that is
// both local and in a snapshot keeps this node's label. For example, a local `bob` who also
// appears in the snapshots of subnets `a` and `b` ends with this node's label and the subnets `a`
// and `b`.
Placements placements_of(const Home& home, const std::vector<home::PerchEntry>& local,
                         const std::string& node_label) {
  Placements placements;
  for (const auto& entry : local) placements.try_emplace(entry.id.str(), Placement{node_label, {}});
  const peer::Registries registries = peer::load_registry_snapshots(home);
  for (const auto& subnet : trust::SubnetStore::load(home).subnets) {
    const auto snapshot = registries.find(subnet.name);
    // A subnet can be on record without a registry snapshot. It then adds no placements, and the
    // others are still read.
    if (snapshot == registries.end()) continue;
    for (const auto& row : peer::resource_projection(snapshot->second, nullptr)) {
      const std::string label = peer::node_label_display(row.node, row.node_label);
      // Whether the id was just inserted or was there before, `.first->second` is its entry in the
      // map, so the subnet is added to the stored placement and not to a copy.
      auto& placed = placements.try_emplace(row.id.str(), Placement{label, {}}).first->second;
      // Keeps each subnet once per endpoint, even if one snapshot yields several rows with the
      // same id.
      if (std::ranges::find(placed.subnets, subnet.name.str()) == placed.subnets.end())
        placed.subnets.push_back(subnet.name.str());
    }
  }
  return placements;
}

// The steps run from the most decisive to the least: unreadable rules, a retired word, a
// drill-down, and then the roster. If the rules cannot be loaded the command fails, since an empty
// roster would look like a node without rules.
int cmd_access_view(const Invocation& call) {
  const Home& home = call.home();
  const auto loaded = AccessStore::load_checked(home);
  if (!loaded) return failed("ACCESS_DEGRADED: {}", loaded.error().text);
  const AccessStore& store = *loaded;
  const auto target = call.optional_text("endpoint");
  const auto local = home::enumerate(home);
  // Runs ahead of the drill-down, so a retired word is refused even when it comes together with a
  // flag such as `--node-rules`.
  if (target) {
    if (const auto refused = refuse_retired_word(store, local, *target)) return *refused;
  }
  if (const auto drill = drill_of(call))
    return print_drill(home, store, *drill, target, call.json());

  const std::string node_label = peer::node_ident_display(home);
  const Placements placements = placements_of(home, local, node_label);
  // The document and the text are filled in the same pass, so both views cover the same endpoints
  // in the order of the store. Which of them is printed is decided after the loop.
  AccessRosterJson document;
  std::string text;
  const bool colour = cmdline::stdout_color();
  for (const auto& entry : store.endpoints) {
    if (target && entry.endpoint != *target) continue;
    auto roster =
        roster_for_target(entry, store.node.modes, store.captured_subnets, node_label, placements);
    // Rendering has to come before the push below, which moves the roster into the document and
    // leaves nothing dependable to render.
    text += render_roster(fmt::format("access entities ruled for '{}':", entry.endpoint), roster,
                          colour);
    document.targets.push_back({entry.endpoint, store.is_locked(entry.endpoint),
                                default_on_surfaces(), std::move(roster)});
  }
  // Stands before the check for an empty result, so a caller that asked for JSON gets a document
  // with an empty `targets` list and not one of the sentences below.
  if (call.json()) return print_json(document);
  if (document.targets.empty()) {
    // Having no rules is an answer and not a failure, so both cases exit with 0. They are told
    // apart because a named endpoint without rules of its own is still subject to the node and
    // subnet tiers.
    if (!target) {
      os::println(
          "no per-endpoint access rules on this node (see `kiv node access` for the node "
          "tier)");
    } else {
      os::println(
          "no access entities ruled for '{}' (default-open; posture comes from the node "
          "and subnet tiers — see `kiv node access`)",
          *target);
    }
    return 0;
  }
  os::print("{}", text);
  return 0;
}

// Shows the node's own rules and modes with the captured subnet modes. It takes no target and
// needs no placements, so unlike the endpoint view it reads neither the perches nor the registry
// snapshots.
int cmd_daemon_access(const Invocation& call) {
  const Home& home = call.home();
  const auto store = AccessStore::load_checked(home);
  if (!store) return failed("ACCESS_DEGRADED: {}", store.error().text);
  const auto roster =
      roster_for_node(store->node, store->captured_subnets, peer::node_ident_display(home));
  if (call.json()) return print_json(roster);
  os::print("{}", render_roster("node-tier access entities:", roster, cmdline::stdout_color()));
  return 0;
}

// The verbs that change rules.

RuleWords words_of(const Invocation& call, bool deny) {
  // Only gathers what was typed; a flag that was not given stays empty. The node is still in the
  // user's spelling here, so tuple_mutation resolves it and allow_machine overwrites it before a
  // rule is built. The positional `node` is not read.
  return {.deny = deny,
          .surfaces = call.optional_text("--surfaces"),
          .sender_endpoint = call.optional_text("--endpoint"),
          .node = call.optional_text("--node"),
          .subnet = call.optional_text("--any-of"),
          .origin = call.optional_text("--origin")};
}

// The flag spelling of `allow`, together with `deny` and `remove`, comes through here. Authority
// is worked out from the caller, and `--admit-node` is passed on as given, so an agent gets no
// confirmation that it did not type.
int mutate_endpoint(const Invocation& call, bool remove, bool deny) {
  const Home& home = call.home();
  return tuple_mutation(home, {.endpoint = call.text("endpoint"),
                               .authority = mutation_authority(home),
                               .remove = remove,
                               .words = words_of(call, deny),
                               .admit_node = call.has("--admit-node")});
}

// `allow <endpoint> <node>`: admits the machine and closes an endpoint that had no mode.
int allow_machine(const Invocation& call) {
  const Home& home = call.home();
  const std::string& endpoint = call.text("endpoint");
  // The spelling is resolved before anything is built or written, so a name that cannot be
  // resolved ends the command with the rules untouched. The resolved form is what the rule and the
  // messages below use.
  const auto node = resolve_node_spelling(home, call.text("node"));
  if (!node) return failed("{}", node.error().text);
  // The false makes it an allowance. The grammar does not let `--node` stand beside the positional
  // node, so words_of finds no node and the next line supplies the only subject.
  RuleWords words = words_of(call, false);
  words.node = *node;
  const auto rule = build_access_rule(words);
  if (!rule) return failed("{}", rule.error().text);

  // The false marks this as an addition, in the place where tuple_mutation passes its `remove`.
  // Going through admit_machine instead of change_rule is what sets the positional spelling apart.
  const auto store = trust::admit_machine(
      home, {*rule, endpoint, false},
      {.engine_room = mutation_authority(home), .admit_node = call.has("--admit-node")});
  if (!store) return refuse_access_change(store.error());
  // There are two levels to unwrap: an error means that the change was refused or failed, while a
  // success without a store means that there was nothing to change. Only past this check may
  // `**store` be read.
  if (!*store) {
    os::println("already the case — nothing changed");
    return 0;
  }

  os::eprintln("ACCESS_ALLOW:{}:{} (endpoint is now restricted)", endpoint, *node);
  // The line above names just the endpoint and the node, which would overstate a narrower grant.
  // With `--origin agent` or `--surfaces` a second line gives the scope; a grant for all surfaces
  // and both caller classes needs none.
  if (rule->origin != trust::OriginQualifier::any || !rule->surfaces.empty())
    os::eprintln("ACCESS_ALLOW_SCOPE:{}:{} — {}", endpoint, *node, describe_rule(*rule));
  if (node_still_sees_endpoint(home, **store, endpoint, *node))
    os::eprintln("{}", discover_unchanged_line(endpoint));
  return 0;
}

// The positional node decides the route. `allow bob <node>` also closes an endpoint without a
// mode, whereas `allow bob --node <node>` adds a rule and leaves the modes alone.
int cmd_access_allow(const Invocation& call) {
  return call.has("node") ? allow_machine(call) : mutate_endpoint(call, false, false);
}
int cmd_access_deny(const Invocation& call) { return mutate_endpoint(call, false, true); }
// The grammar of `remove` has no word to say whether the rule allowed or denied. Deny is passed as
// true, as cmd_daemon_access_mutate also does for its `remove`.
int cmd_access_remove(const Invocation& call) { return mutate_endpoint(call, true, true); }

// Takes a node's allowances off an endpoint without touching the endpoint's mode. An endpoint that
// `allow` had closed therefore stays closed when its last allowance goes, and the user is told so.
int cmd_access_revoke(const Invocation& call) {
  const Home& home = call.home();
  const std::string& endpoint = call.text("endpoint");
  const auto node = resolve_node_spelling(home, call.text("node"));
  if (!node) return failed("{}", node.error().text);
  const auto store = trust::revoke_machine(home, endpoint, *node);
  if (!store) return refuse_access_change(store.error());
  // Finding nothing to revoke is a failure here, unlike `remove` and `open`, which succeed when
  // the state asked for already holds. A mistyped node thus does not pass for a revocation.
  if (!*store) return failed("ACCESS_NOT_LISTED:{}:{} (nothing revoked)", endpoint, *node);
  os::eprintln("ACCESS_REVOKE:{}:{}", endpoint, *node);
  // An endpoint that is not locked needs no warning. The discover line is inside this branch as
  // well, so it is printed only for a locked endpoint that the node can still see.
  if ((*store)->is_locked(endpoint)) {
    os::eprintln(
        "ACCESS_LOCKED:{0} now refuses ALL unsolicited remote inbound; `kiv endpoint access open "
        "{0}` returns it to default-open",
        endpoint);
    if (node_still_sees_endpoint(home, **store, endpoint, *node))
      os::eprintln("{}", discover_unchanged_line(endpoint));
  }
  return 0;
}

// The result has three outcomes: an error, false when there was no restriction to delete, and true
// when one was deleted. The last two both count as success, so the command can be repeated.
int cmd_access_open(const Invocation& call) {
  const std::string& endpoint = call.text("endpoint");
  const auto opened = trust::open_endpoint(call.home(), endpoint);
  if (!opened) return refuse_access_change(opened.error());
  if (!*opened) return succeeded("ACCESS_ALREADY_OPEN:{} (no restriction existed)", endpoint);
  return succeeded("ACCESS_OPEN:{} (back to default-open)", endpoint);
}

// Serves `allow`, `deny` and `remove` of the node command, and tells them apart by the name they
// were called under.
int cmd_daemon_access_mutate(const Invocation& call) {
  const Home& home = call.home();
  const std::string_view verb = call.command();
  const auto self = home::detect_self_id(home);
  // A human at a terminal passes because no local origin is found, and the engine room passes by
  // its id. Any other hosted endpoint is turned away before a rule is built, even if it gave
  // `--for` with its own name.
  if (home::classify_local_origin(home, self) && self != trust::engine_room_id) {
    return failed(
        "ACCESS_NOT_ENGINE_ROOM: node-wide access is the engine room's seat. Rule about your own "
        "endpoint with `kiv endpoint access ...`, or ask the engine room");
  }
  const bool remove = verb == "remove";
  // The check above has already settled who may do this, so authority and the admission of a
  // machine are both given outright, and the node verbs offer no `--admit-node`. With `--for bob`
  // the rule goes to the chain of `bob`, yet node_tier stays true, which shapes the undo command
  // and leaves out the notice about grants that change nothing.
  return tuple_mutation(home, {.endpoint = call.optional_text("--for"),
                               .authority = true,
                               .remove = remove,
                               .words = words_of(call, verb != "allow"),
                               .admit_node = true,
                               .node_tier = true});
}

// The grammar.

constexpr std::string_view origin_help =
    "Restrict the rule to one caller class: `user` (the humans on that machine) or `agent`. Omit "
    "to match both";
constexpr std::string_view node_subject_help =
    "Subject: an origin node — its pubkey hex, `self` for this node, or a node name";

// Adds the flags that `allow`, `deny` and `remove` share, so that a rule can be removed with the
// flags that made it. The conflicts are declared on the later flag of each pair, which leaves at
// most one subject: `--node` excludes `--endpoint`, and `--any-of` excludes both. words_of reads
// these flags by name, so a renamed flag must be changed there too.
Command subject_flags(Command command, std::string_view surfaces_help, std::string_view origin,
                      std::string_view admit_help) {
  return std::move(command)
      .option("--surfaces", surfaces_help, {.value_name = "S1,S2|ALL"})
      .option("--endpoint", "Subject: one sender endpoint id", {.value_name = "ID"})
      .option("--node", node_subject_help, {.value_name = "NODE", .conflicts = {"--endpoint"}})
      .option("--any-of", "Subject: any member of this subnet",
              {.value_name = "SUBNET", .conflicts = {"--endpoint", "--node"}})
      .option("--origin", origin, {.value_name = "user|agent"})
      .flag("--admit-node", admit_help);
}

// The optional node conflicts with all three subject flags, so allow_machine never meets a second
// subject. Giving neither still parses as far as this grammar goes; build_access_rule is then
// asked to make a rule with no subject.
Command allow_command() {
  return subject_flags(
             Command("allow", "Add an ALLOW rule for a subject on this endpoint's chain")
                 .details(access_help::allow)
                 .positional("endpoint", "The endpoint whose rule chain this rule joins",
                             {.value_name = "ENDPOINT"})
                 .optional_positional(
                     "node",
                     "The origin node's pubkey hex — the short spelling, admitting that node on "
                     "every surface unless `--surfaces` names fewer. Omit it only when naming the "
                     "subject with a flag instead; a rule about nobody is refused at parse",
                     {.value_name = "NODE", .conflicts = {"--endpoint", "--node", "--any-of"}}),
             "Surfaces this rule covers: a comma list, or ALL", origin_help,
             "Confirm a grant that admits an entire machine, not just the subject named. Required "
             "for a node-subject grant")
      .after_help(trust::surface::control_surfaces)
      .runs(cmd_access_allow);
}

Command deny_command() {
  return subject_flags(
             Command("deny",
                     "Refuse a subject for an endpoint. Same subject/surface flags as `allow`")
                 .positional("endpoint", "The endpoint whose rule chain this rule joins",
                             {.value_name = "ENDPOINT"}),
             "Surfaces this rule covers: a comma list, or ALL",
             "Restrict the rule to one caller class: `user` or `agent`", "")
      .after_help(trust::surface::control_surfaces)
      .runs(cmd_access_deny);
}

// `--admit-node` belongs on a removal as well, since taking away a refusal can let a whole machine
// back in. The flag reaches change_rule by the same way as for a grant.
Command remove_verb_command() {
  return subject_flags(
             Command("remove", "Remove a rule by restating it — the same flags that created it")
                 .details(access_help::remove)
                 .positional("endpoint", "The endpoint whose rule to remove",
                             {.value_name = "ENDPOINT"}),
             "Surfaces the rule covers: a comma list, or ALL",
             "The caller class the rule was restricted to, if any",
             "Confirm removing a refusal that covers an entire machine")
      .runs(cmd_access_remove);
}

// The name is more than a label, because cmd_daemon_access_mutate reads it back: `allow` makes an
// allowance, `remove` a removal, and any other name would be handled as a denial. There is no
// positional endpoint; without `--for` the rule is node-wide.
Command node_verb(std::string_view name, std::string_view about, std::string_view for_help,
                  int (*handler)(const Invocation&)) {
  return Command(name, about)
      .option("--for", for_help, {.value_name = "ENDPOINT"})
      .option("--surfaces", "", {.value_name = "S1,S2|ALL"})
      .option("--endpoint", "", {.value_name = "ID"})
      .option("--node", node_subject_help, {.value_name = "NODE", .conflicts = {"--endpoint"}})
      .option("--any-of", "", {.value_name = "SUBNET", .conflicts = {"--endpoint", "--node"}})
      .option("--origin", "", {.value_name = "user|agent"})
      .after_help(trust::surface::control_surfaces)
      .runs(handler);
}

}  // namespace

// Asks only whether the caller has a local origin and does not look at the engine room's id. That
// exception is made by cmd_daemon_access_mutate itself.
bool mutation_authority(const Home& home) {
  return !home::classify_local_origin(home, home::detect_self_id(home));
}

// Without a subcommand this runs the roster view, whose optional endpoint stands where a verb
// would. A word that is no subcommand, such as the retired `list`, is therefore read as an
// endpoint, and refuse_retired_word has to catch it.
Command endpoint_access_command() {
  return Command("access", "Access rules and posture, roster-first")
      .optional_positional("endpoint", "Scope the roster to one target endpoint",
                           {.value_name = "ENDPOINT"})
      .option("--endpoint-rules", "Drill down: the rules naming this sender endpoint",
              {.value_name = "ENDPOINT_RULES"})
      .option("--node-rules", "Drill down: the rules naming this origin node (pubkey hex)",
              {.value_name = "NODE_RULES"})
      .option("--subnet-rules", "Drill down: the rules naming this subnet",
              {.value_name = "SUBNET_RULES"})
      .arguments_exclude_subcommands()
      .after_help(trust::surface::control_surfaces)
      .runs(cmd_access_view)
      .subcommand(allow_command())
      .subcommand(deny_command())
      .subcommand(remove_verb_command())
      .subcommand(
          Command("revoke",
                  "Drop a node's ALLOW rules from an endpoint's chain. Never widens: it deletes "
                  "those rules and touches nothing else, so removing the last one leaves the "
                  "endpoint on the mode `allow` set — closed, refusing every unsolicited sender it "
                  "has no rule for. `open` is the widening verb")
              .positional("endpoint", "", {.value_name = "ENDPOINT"})
              .positional("node", "", {.value_name = "NODE"})
              .runs(cmd_access_revoke))
      .subcommand(
          Command("open", "Delete an endpoint's restriction entirely — back to default-open")
              .positional("endpoint", "", {.value_name = "ENDPOINT"})
              .runs(cmd_access_open));
}

// The bare command shows the node tier, and the three verbs share one handler. Each verb name
// passed here must be one that the handler expects.
Command node_access_command() {
  return Command("access",
                 "Node-tier access roster: the entities this node's node-scope rules name, the "
                 "machine's own mode, and the captured subnet modes — the tier every hosted "
                 "endpoint falls through to. Per-endpoint rosters live on `kiv endpoint access`")
      .runs(cmd_daemon_access)
      .subcommand(node_verb("allow",
                            "Add an ALLOW rule node-wide, or on one endpoint's chain with "
                            "`--for`",
                            "Edit this endpoint's own rules instead of the node-wide tier",
                            cmd_daemon_access_mutate)
                      .details(access_help::node_allow))
      .subcommand(node_verb("deny", "Refuse a subject node-wide, or for one endpoint with `--for`",
                            "", cmd_daemon_access_mutate))
      .subcommand(node_verb("remove",
                            "Remove a rule by restating it — node-wide, or for one endpoint", "",
                            cmd_daemon_access_mutate));
}

}  // namespace kiv::cli
