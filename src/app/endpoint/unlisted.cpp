#include "app/endpoint/unlisted.h"

#include <algorithm>
#include <utility>

#include "base/crypto/random.h"
#include "base/json/shape.h"
#include "base/text/fit.h"
#include "base/text/quote.h"
#include "core/home/roster_wait.h"
#include "core/peer/node_names.h"

namespace kiv::endpoint {
namespace {

constexpr std::string_view unknown_legend =
    "  unknown — nobody answered, or their node cannot tell busy from offline (a relay-hosted "
    "peer)";

std::vector<ProbeJob> worklist(std::span<const UnlistedRow> rows) {
  home::RosterWait wait("unlisted.worklist", "none");
  std::vector<ProbeJob> jobs;
  for (const UnlistedRow& row : rows) {
    if (row.node) jobs.push_back({row.id, *row.node});
  }
  wait.finish("outcome=ready rows={} probes={} not_asked={} window_cap={} outer_budget_ms={}",
              rows.size(), jobs.size(), rows.size() - jobs.size(), probe_window,
              probe_budget.count());
  return jobs;
}

std::string line_of(const UnlistedRow& row) {
  const auto padded = [](std::string_view text, std::size_t length) {
    return text::pad_end_columns(text::escape_controls(text), length);
  };
  return fmt::format("  {} {}  {} {} {} {}\n", padded(row.id, 24), unlisted_state,
                     padded(row.provenance, 17),
                     padded(row.node ? peer::node_label_display(*row.node) : "node unknown", 18),
                     padded(row.presence ? json::name_of(*row.presence) : "not asked", 10),
                     text::escape_controls(row.evidence));
}

}  // namespace

void probe_unlisted(std::span<UnlistedRow> rows, PresenceProbe probe) {
  const auto ask = [probe = std::move(probe)](const ProbeJob& job) {
    return probe(job, "p-" + crypto::random_hex(6));
  };
  const auto answers = probe_all_with(worklist(rows), peer::Presence::unknown, ask);
  auto answer = answers.begin();
  for (UnlistedRow& row : rows) {
    if (row.node) row.presence = *answer++;
  }
}

std::string render_unlisted(std::span<const UnlistedRow> rows, const TableStyle& style) {
  if (rows.empty()) return {};
  std::string section =
      style.paint("38;5;135", "Known to this node, not listed in a shared subnet") + '\n';
  for (const UnlistedRow& row : rows) section += line_of(row);
  const auto unanswered = [](const auto& row) { return row.presence == peer::Presence::unknown; };
  if (std::ranges::any_of(rows, unanswered)) section += style.paint("90", unknown_legend) + '\n';
  return section;
}

}  // namespace kiv::endpoint
