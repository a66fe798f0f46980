/*
 * Answers questions about control surfaces from one constant table, which also feeds the help
 * text. Lookups by name share a search that ignores ASCII case. Retired names sit in a separate
 * list that this search does not consult.
 */
#include "core/trust/surface.h"

#include <fmt/format.h>

#include "base/text/ascii.h"

namespace kiv::trust::surface {
namespace {

// Both flags are false unless a row sets them. The order of rows is the order of the help text.
constexpr Row all_rows[] = {
    {.name = msg, .description = "direct messages", .attributable = true},
    {.name = rc_view, .description = "read-only terminal viewing"},
    {.name = rc_attach, .description = "interactive terminal control"},
    {.name = digest, .description = "cross-node digest pull"},
    {.name = wake, .description = "waking a resting endpoint"},
    {.name = suspend, .description = "suspending a running endpoint"},
    {.name = shell_link, .description = "driving a linked shell"},
    {.name = discover,
     .description = "being found: resolve, advertise, and the resources blurb",
     .default_on = true},
    {.name = web, .description = "reading served resources over HTTP", .default_on = true},
    {.name = fork, .description = "forking this endpoint, mind and all"},
};

constexpr Retired retired_rows[] = {
    {"XFER",
     "file transfer — retired with the WAN transfer family; the pull-model attachment supersedes "
     "it, and cross-node reads of served content are governed by WEB"},
};

// A linear search; the row it points to is a constant, so the pointer never goes stale.
const Row* find(std::string_view name) {
  for (const Row& row : all_rows) {
    if (text::equals_ignoring_ascii_case(row.name, name)) return &row;
  }
  return nullptr;
}

}  // namespace

std::span<const Row> table() { return all_rows; }
std::span<const Retired> retired() { return retired_rows; }

// For "msg" this gives "MSG". The view refers to the table's text, not the argument's, so it may
// outlive the argument.
std::optional<std::string_view> canonical(std::string_view name) {
  const Row* row = find(name);
  return row ? std::optional(row->name) : std::nullopt;
}

bool is_attributable(std::string_view name) {
  const Row* row = find(name);
  return row && row->attributable;
}

// An unknown name answers false, and so does a retired one such as XFER.
bool default_on(std::string_view name) {
  const Row* row = find(name);
  return row && row->default_on;
}

// A row becomes, for example, "  WAKE — waking a resting endpoint (a grant admits the whole
// machine)".
std::string control_surface_rows_in(std::span<const Row> rows) {
  std::string lines;
  for (const Row& row : rows) {
    lines += fmt::format(
        "  {} — {} ({})\n", row.name, row.description,
        row.attributable ? "a grant binds the single sender" : "a grant admits the whole machine");
  }
  return lines;
}

std::string control_surfaces() { return "Control surfaces:\n" + control_surface_rows_in(all_rows); }

}  // namespace kiv::trust::surface
