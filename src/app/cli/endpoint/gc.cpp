// kiv endpoint gc: the census of the perch tree, and the removal of what is plainly left over.
#include <algorithm>
#include <vector>

#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "base/json/shape.h"
#include "base/text/fit.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "core/home/sweep.h"

namespace kiv::cli {
namespace {

using home::SlotVerdict;

// Takes a census of the perch tree and, on request, removes the directories that qualify. The
// handler sweeps the tree into a report, lets reap_residue act on that same report when --reap is
// given, and only then has census_of flatten it into plain rows, counts and failures. That Census
// feeds both outputs, the JSON document through the shape_of tables and the text through
// print_census, so the two agree. The removal must come before the flattening, since the rows copy
// each entry's removed mark.
struct CensusRow {
  std::string path;
  std::uint64_t depth = 0;
  SlotVerdict verdict = SlotVerdict::occupied_record;
  bool reaped = false;
  std::optional<std::string> remedy;
};

struct CensusFailure {
  std::string path;
  std::string error;
};

struct Census {
  std::string root;
  bool reap = false;
  std::uint64_t total = 0;
  // Not counted directly: census_of fills it with what the other four classes leave.
  std::uint64_t occupied = 0;
  std::uint64_t reapable = 0;
  std::uint64_t refused_with_spool = 0;
  std::uint64_t refused_empty = 0;
  std::uint64_t shielded = 0;
  std::vector<CensusRow> entries;
  // Directories that could not be removed, with the reason; a single one makes the command exit
  // with 1.
  std::vector<CensusFailure> failures;
};

const json::Shape<CensusRow>& shape_of(json::For<CensusRow>) {
  static const json::Shape<CensusRow> shape{
      json::required("path", &CensusRow::path),     json::required("depth", &CensusRow::depth),
      json::required("class", &CensusRow::verdict), json::required("reaped", &CensusRow::reaped),
      json::nullable("remedy", &CensusRow::remedy),
  };
  return shape;
}

const json::Shape<CensusFailure>& shape_of(json::For<CensusFailure>) {
  static const json::Shape<CensusFailure> shape{
      json::required("path", &CensusFailure::path),
      json::required("error", &CensusFailure::error),
  };
  return shape;
}

const json::Shape<Census>& shape_of(json::For<Census>) {
  static const json::Shape<Census> shape{
      json::required("root", &Census::root),
      json::required("reap", &Census::reap),
      json::required("total", &Census::total),
      json::required("occupied", &Census::occupied),
      json::required("reapable", &Census::reapable),
      json::required("refused_with_spool", &Census::refused_with_spool),
      json::required("refused_empty", &Census::refused_empty),
      json::required("shielded", &Census::shielded),
      json::required("entries", &Census::entries),
      json::required("failures", &Census::failures),
  };
  return shape;
}

// Gives advice only for the three classes that --reap leaves alone but a person may be able to
// settle. Occupied and reapable directories get none, so their rows have no remedy line.
std::optional<std::string> remedy_for(SlotVerdict verdict) {
  switch (verdict) {
    case SlotVerdict::residue_with_spool:
      return "holds queued mail — read it with `kiv ready <id>` before removing this directory by "
             "hand";
    case SlotVerdict::residue_empty:
      return "empty, and an empty dir is also what a bringup owns mid-create — remove it by hand "
             "only when no endpoint of that id is starting";
    case SlotVerdict::shielded_by_refused_parent:
      return "would qualify on its own, but an ancestor above it is refused — nothing under a "
             "refused directory is touched; resolve the parent first";
    default: return std::nullopt;
  }
}

// Paths are turned into valid UTF-8 with loss: bytes that do not decode are replaced, so such a
// path is for reading and may not open the directory it names.
Census census_of(const home::SweepReport& report, bool reap) {
  Census census{.root = text::utf8_lossy(report.root.native()),
                .reap = reap,
                .total = report.entries.size(),
                .reapable = report.count_of(SlotVerdict::residue_reapable),
                .refused_with_spool = report.count_of(SlotVerdict::residue_with_spool),
                .refused_empty = report.count_of(SlotVerdict::residue_empty),
                .shielded = report.count_of(SlotVerdict::shielded_by_refused_parent)};
  // With 10 directories, of which 2 are reapable, 1 has a spool, 1 is empty and 1 is shielded,
  // this leaves 5 occupied. A new residue class must be subtracted here too, or it would be
  // counted as occupied.
  census.occupied = census.total - census.reapable - census.refused_with_spool -
                    census.refused_empty - census.shielded;
  for (const home::SweepEntry& entry : report.entries) {
    census.entries.push_back({.path = text::utf8_lossy(entry.path.native()),
                              .depth = entry.depth,
                              .verdict = entry.verdict,
                              .reaped = entry.removed,
                              .remedy = remedy_for(entry.verdict)});
  }
  for (const auto& [path, reason] : report.not_removed) {
    census.failures.push_back({text::utf8_lossy(path.native()), reason});
  }
  return census;
}

std::string row_lines(const CensusRow& row) {
  const std::string indent(2 * row.depth, ' ');
  // Escaped before the file name is taken from it, so both the name column and the full path are
  // free of raw control characters.
  const std::string path = text::escape_controls(row.path);
  // The first column is 7 wide whether or not it says REAPED, and the indent adds two spaces per
  // level. At depth 2 the label starts after 11 columns and its remedy after 13.
  std::string lines = fmt::format("{:7}{}{:24} {} {}\n", row.reaped ? "REAPED" : "", indent,
                                  home::verdict_label(row.verdict),
                                  text::pad_end(Path(path).filename().native(), 26), path);
  if (row.remedy) lines += fmt::format("{:9}{}remedy: {}\n", "", indent, *row.remedy);
  return lines;
}

std::string conclusion(const Census& census) {
  if (census.reap) {
    // Counts rows really removed, not rows that qualified: with 3 reapable and 1 failed removal it
    // says 2.
    return fmt::format("removed {} dir(s).",
                       std::ranges::count(census.entries, true, &CensusRow::reaped));
  }
  if (census.reapable == 0) {
    return "report only — nothing was deleted, and nothing qualifies for removal.";
  }
  return fmt::format(
      "report only — nothing was deleted. Pass --reap to remove the {} RESIDUE-REAPABLE dir(s); "
      "every other row above is refused permanently and needs the manual remedy it names.",
      census.reapable);
}

void print_census(const Census& census) {
  std::string rows;
  for (const CensusRow& row : census.entries) rows += row_lines(row);
  os::println(
      "PERCH-GC root={}\n{}PERCH-GC SUMMARY: {} perch dir(s) — {} occupied, {} reapable, {} "
      "refused (spool), {} refused (empty), {} shielded by a refused parent\nPERCH-GC: {}",
      census.root, rows, census.total, census.occupied, census.reapable, census.refused_with_spool,
      census.refused_empty, census.shielded, conclusion(census));
  // Failures go to stderr, apart from the census on stdout. In JSON mode this function is not
  // called and they appear in the `failures` list instead.
  for (const auto& [path, error] : census.failures) {
    os::eprintln("PERCH-GC: NOT removed {} — {}", text::escape_controls(path), error);
  }
}

int cmd_endpoint_gc(const Invocation& call) {
  home::SweepReport report = home::sweep(call.home());
  // An unreadable root must not pass for an empty tree, which would print a census of zero
  // directories and exit with 0.
  if (!report.root_listed) {
    return failed(
        "PERCH-GC: the perch tree root could not be read ({}) — nothing was classified and nothing "
        "was removed.",
        report.root);
  }
  const bool reap = call.has("--reap");
  // Works on the report just made, so what is removed and what is printed come from one sweep.
  if (reap) home::reap_residue(report);
  const Census census = census_of(report, reap);
  if (call.json()) {
    os::println("{}", json::write(census));
  } else {
    print_census(census);
  }
  return census.failures.empty() ? 0 : 1;
}

}  // namespace

Command endpoint_gc_command() {
  return Command("gc", "Census the perch tree for perch directories that outlived their endpoint")
      .details(endpoint_help::gc)
      .flag("--reap", endpoint_help::gc_reap)
      .runs(cmd_endpoint_gc);
}

}  // namespace kiv::cli
