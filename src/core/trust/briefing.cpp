/*
 * Gathers the state of the access, engine-room and subnet stores into a plain struct, renders that
 * struct as text, and can leave the text in a perch's spool. Rendering reads no store, so the text
 * depends on the facts alone and can be composed from hand-made ones. The modes and rules come
 * from one load of the access store, so they agree with each other.
 */
#include "core/trust/briefing.h"

#include <algorithm>
#include <utility>

#include "base/json/names.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/trust/empowerments.h"
#include "core/trust/engine_room.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust {
namespace {

constexpr std::string_view empower_usage = R"(  kiv api empower <subnet> <id> --admin-code <CODE>
                                               take authority over a subnet's posture

)";

constexpr std::string_view responsibilities = R"(What you are answerable for:
  - Authority here lasts exactly one controller seat: when this viewport
    detaches or is taken, every empowerment you hold is revoked.
  - Nothing you set here reaches another node's rules. A subnet's declared
    posture is a declaration; this node adopting it is a separate act.
  - You are not advertised to anyone you have not chosen.

)";

constexpr std::string_view refresh_usage =
    "  kiv api access-refresh <subnet> <id>          adopt a posture that subnet declares\n\n";

std::string_view describe(ControllerState controller) {
  switch (controller) {
    case ControllerState::online: return "online (a controller is at the controls)";
    case ControllerState::offline: return "offline (no controller)";
    case ControllerState::unknown: return "unknown";
  }
  // The switch has no default, so a compiler can warn when a new state is not handled; getting
  // here is undefined behaviour.
  std::unreachable();
}

std::string empowerment_section(const std::optional<std::string>& subnet) {
  if (!subnet) return {};
  return fmt::format("{}\n\n{}", admin_bringup_grant_line(*subnet), empower_usage);
}

std::string posture_section(const BriefingFacts& facts) {
  std::string out = "Posture right now:\n";
  // The warning comes first because an unreadable store leaves the lines below looking just like
  // those of a node with nothing set.
  if (facts.access_degraded) {
    out += fmt::format(
        "  ACCESS_DEGRADED: {} — the modes and rules below read as none because the store could "
        "not be read, not because it holds none; nothing can be changed until it is repaired\n",
        *facts.access_degraded);
  }
  out += fmt::format("  engine room        {}\n", describe(facts.controller));
  if (!facts.anchor_subnet.empty()) {
    out += fmt::format("  anchor subnet        {}\n", facts.anchor_subnet);
  }
  const std::string_view node_mode =
      facts.node_mode ? json::name_of(*facts.node_mode) : "not set (the chain bottoms out open)";
  out += fmt::format("  this node          {}\n", node_mode);
  for (const auto& [subnet, mode] : facts.captured) {
    out += fmt::format("  subnet {}         {} (captured at join)\n", subnet, json::name_of(mode));
  }
  return out + '\n';
}

std::string pending_section(const std::vector<SubnetMode>& pending) {
  if (pending.empty()) {
    return "Pending declarations: none — every subnet you hold is enforcing what it declares.\n";
  }
  std::string out =
      "Pending declarations (seen, NOT adopted — this node still enforces the old one):\n";
  for (const auto& [subnet, mode] : pending) {
    // The numbered arguments let the subnet fill two places: for lab and closed, the line says
    // that lab now declares closed and gives the command with lab in it.
    out += fmt::format("  {0} now declares {1} — `kiv api access-refresh {0} {2}` adopts it\n",
                       subnet, json::name_of(mode), engine_room_id);
  }
  return out;
}

}  // namespace

BriefingFacts bringup_briefing(const Home& home, ControllerState controller,
                               std::optional<std::string> empowered_for) {
  const AccessStore access = AccessStore::load(home);
  const auto every_rule = [](auto, const AccessRule&) { return true; };
  // With no engine room to load, the default one leaves the anchor empty and its line is left out.
  // `captured` and `pending` start empty and are filled below.
  BriefingFacts facts{.controller = controller,
                      .node_mode = access.node.modes.all,
                      .anchor_subnet = EngineRoom::load(home).value_or(EngineRoom{}).home_subnet,
                      .rows = ruleset_rows_where_with(access, every_rule, node_label_map(home)),
                      .empowered_for = std::move(empowered_for)};
  if (access.degraded) facts.access_degraded = access.degraded->text();

  std::vector<SubnetRecord> held = SubnetStore::load(home).subnets;
  // The order in the file is not relied on; sorting here puts both lists in order of name.
  std::ranges::sort(held, {}, &SubnetRecord::name);
  // Going through the held subnets, not the captured rows, keeps out a mode captured from a subnet
  // that the node no longer holds. One subnet can land in both lists: captured as open, and
  // pending as closed.
  for (const SubnetRecord& subnet : held) {
    const std::string& name = subnet.name.str();
    if (const auto mode = access.captured_subnet_mode(name))
      facts.captured.push_back({name, *mode});
    if (subnet.declared_seen) facts.pending.push_back({name, subnet.declared_seen->mode});
  }
  return facts;
}

std::string compose_briefing(const BriefingFacts& facts) {
  // The sections are joined with nothing between them, so each must bring its own line ends. The
  // pending list ends with a single one, which puts the refresh command directly beneath it.
  return fmt::format("ENGINE ROOM — session briefing\n\n{}{}{}{}{}Ruleset:\n{}",
                     empowerment_section(facts.empowered_for), responsibilities,
                     posture_section(facts), pending_section(facts.pending), refresh_usage,
                     render_ruleset_table(facts.rows));
}

Result<> spool_briefing_at(const home::Perch& perch, const BriefingFacts& facts) {
  return home::spool_message(perch, briefing_sender, compose_briefing(facts));
}

}  // namespace kiv::trust
