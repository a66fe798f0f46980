// Each function here gives whole lines, or nothing. Only our own prose is rendered as markup: names
// and labels are shown as they are.

#include <algorithm>

#include "app/cli/peer_health.h"
#include "app/cli/subnet/status.h"
#include "base/cmdline/markup.h"
#include "base/json/names.h"
#include "base/text/fit.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "core/peer/node_names.h"

namespace kiv::cli::subnet {
namespace {

using membership::NodeRow;

// Written as markup, so it must pass through prose() before it is printed.
constexpr std::string_view hints =
    "\n"
    "hint: `kiv subnet create <name>` mints a new subnet on this machine\n"
    "hint: `kiv subnet join <name>` pairs this machine into one (elevated)\n"
    "hint: `kiv subnet show-code [name]` shows a subnet's joining code (elevated)\n";

// Colour is decided by standard output, because that is where the finished text goes. Text that
// holds names must stay out of here, or characters in a name could be taken for markup.
std::string prose(std::string_view markup) {
  return cmdline::render(markup, cmdline::stdout_color());
}

std::string_view declared_word(const SubnetStatusRow& subnet) {
  if (!subnet.declared_mode) return "(none — minted before subnet modes)";
  return json::name_of(*subnet.declared_mode);
}

// The unknown case must be tested first: captured_mode is empty then too, and the row would
// wrongly claim that nothing was captured.
std::string captured_word(const SubnetStatusRow& subnet) {
  if (subnet.captured_unknown) return "(unknown — the access store could not be read)";
  return subnet.captured_mode.value_or("(none — chain bottoms out open)");
}

std::string standalone_notice(bool daemon_running) {
  return "No subnets registered — this node is standalone.\n" +
         prose(daemon_running
                   ? "Local messaging works on this node; a subnet links your machines into one "
                     "fabric.\n"
                   : "The daemon is NOT running — nothing is served until something starts it (a "
                     "command that needs it, such as `kiv go`, starts it; or `kiv node start`).\n");
}

// Works in two passes: the first finds the widest name and mode, the second writes the lines. The
// headings are the starting widths, so a table of short values still lines up under them.
std::string summary_table(const std::vector<SubnetStatusRow>& subnets) {
  std::size_t name_width = std::string_view("SUBNET").size();
  std::size_t mode_width = std::string_view("MODE").size();
  for (const SubnetStatusRow& subnet : subnets) {
    name_width = std::max(name_width, subnet.name.str().size());
    // Counted in characters, not bytes, because the text for a missing mode has a long dash: it is
    // 35 characters but 37 bytes in UTF-8, and byte counts would widen the column by two.
    mode_width = std::max(mode_width, text::count_scalars(declared_word(subnet)));
  }
  // The generic parameters let the heading's words and the rows' numbers share one format. The
  // fixed widths 5 and 9 are the lengths of "NODES" and "ENDPOINTS". The last column is not
  // padded, so its width need not be measured.
  const auto line = [&](std::string_view name, auto nodes, auto endpoints, std::string_view mode,
                        std::string_view captured) {
    return fmt::format("{}  {:<5}  {:<9}  {}  {}\n", text::pad_end(name, name_width), nodes,
                       endpoints, text::pad_end(mode, mode_width), captured);
  };
  std::string table = line("SUBNET", "NODES", "ENDPOINTS", "MODE", "CAPTURED HERE");
  for (const SubnetStatusRow& subnet : subnets) {
    table += line(subnet.name, subnet.size.nodes, subnet.size.endpoints, declared_word(subnet),
                  captured_word(subnet));
  }
  return table;
}

// Gives two lines, and a third if a declared change waits to be adopted. The time in it is the raw
// stored value in milliseconds.
std::string mode_details(const SubnetStatusRow& subnet) {
  const std::string modes =
      fmt::format("  mode declared by subnet: {}\n  mode captured here (enforced fallback): {}\n",
                  declared_word(subnet), captured_word(subnet));
  if (!subnet.pending) return modes;
  return fmt::format(
      "{}  declared change PENDING: {} (seen at unix-ms {}; this node's posture is unchanged until "
      "the engine room adopts it via access-refresh)\n",
      modes, json::name_of(subnet.pending->mode), subnet.pending->seen_ms);
}

// The label, with the start of the key unless the label alone tells the node from the others.
std::string node_display(const NodeRow& row, const std::vector<NodeRow>& all) {
  // The count includes the row itself, so 1 means that no other has this label. If two nodes are
  // called "desk", both get the longer form; a row without a label gets it too, whatever the
  // others have.
  const bool unique = row.label && std::ranges::count(all, row.label, &NodeRow::label) == 1;
  return text::escape_controls(unique ? *row.label : peer::node_label_display(row.node, row.label));
}

// The displayed names are worked out from all rows, so the same list must be used for measuring
// and for printing, or the widths would not fit.
std::string node_table(const std::vector<NodeRow>& rows) {
  if (rows.empty()) return "  (no gossip yet — pair another machine, or wait one pump cadence)\n";
  std::size_t width = std::string_view("NODE").size();
  for (const NodeRow& row : rows) {
    width = std::max(width, text::count_scalars(node_display(row, rows)));
  }
  // The endpoints: active ones, of those that are online (resting ones included).
  std::string table =
      fmt::format("  {}  STATUS   ENDPOINTS [active/online]\n", text::pad_end("NODE", width));
  for (const NodeRow& row : rows) {
    // The status column is 7 wide for "offline", the longer of its two words, and the heading's
    // spaces are set to match. Any status but online prints as offline; the rows have been probed
    // before they come here.
    table += fmt::format("  {}  {:<7}  [{}/{}]\n", text::pad_end(node_display(row, rows), width),
                         row.status == membership::NodeStatus::online ? "online" : "offline",
                         row.active, row.live);
  }
  return table;
}

// Said of each subnet, since a stranger who knows its name can cause it.
std::string pause_lines(const std::vector<SubnetStatusRow>& subnets, std::uint64_t now_ms) {
  std::string lines;
  for (const SubnetStatusRow& subnet : subnets) {
    if (!subnet.joins_paused) continue;
    // describe_pause takes seconds, so the milliseconds are divided here.
    lines += fmt::format(
        "warning: subnet {}: {} — wrong codes from anyone who can reach this node and knows the "
        "subnet's name pause its joins (see docs/security.md)\n",
        subnet.name, trust::describe_pause(*subnet.joins_paused, now_ms / 1000));
  }
  return lines;
}

// An empty list gives the standalone notice in every view. Otherwise only the nodes view has its
// own tables; the other three share the summary, and status_text adds what sets them apart.
std::string subnet_lines(const SubnetStatus& status, StatusView view) {
  if (status.subnets.empty()) return standalone_notice(status.daemon_running);
  if (view != StatusView::nodes) return summary_table(status.subnets);
  std::string blocks;
  for (const SubnetStatusRow& subnet : status.subnets) {
    blocks += fmt::format("SUBNET {}\n{}", subnet.name, node_table(subnet.nodes));
  }
  return blocks;
}

// A daemon that is down ends the matter with one warning: stalls, peer health and the inbound
// verdict are passed over, since they describe a daemon at work.
std::string health_lines(const SubnetStatus& status, std::uint64_t now_ms) {
  if (!status.daemon_running) {
    return "warning: the kiv-core daemon is NOT running on this node — these rows are last-known "
           "gossip, not live reachability; a command that needs it (such as `kiv go`) starts it, "
           "or `kiv node start`.\n";
  }
  std::string lines;
  if (status.stalled_ms) {
    lines = fmt::format(
        "warning: peer pump STALLED ({}s since last tick) — subnet advertising/connecting is not "
        "running; restart the daemon\n",
        *status.stalled_ms / 1000);
  }
  lines += render_peer_health_line(status.peer_health, now_ms);
  return lines + status.inbound.warning().value_or("");
}

}  // namespace

// Puts the parts in order: subnets, pauses, then hints or mode details by view, and health last.
// The parts that hold subnet names and labels are joined as plain text.
std::string status_text(const SubnetStatus& status, StatusView view, std::uint64_t now_ms) {
  std::string lines = subnet_lines(status, view) + pause_lines(status.subnets, now_ms);
  if (view == StatusView::summary_with_hints) lines += prose(hints);
  // front() needs at least one subnet. The one_subnet view is chosen only after a named subnet was
  // found, and with that single record.
  if (view == StatusView::one_subnet) lines += mode_details(status.subnets.front());
  return lines + prose(health_lines(status, now_ms));
}

}  // namespace kiv::cli::subnet
