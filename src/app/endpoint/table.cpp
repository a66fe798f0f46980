/*
 * Turns endpoints into table cells and cells into aligned, optionally coloured text. Cells come
 * from a perch or from an advertised row, filter_and_order picks and sorts them, and
 * format_instance_rows lays them out. Widths are taken over the whole set of cells, so the columns
 * line up only within one call. Texts are escaped before they are measured or painted.
 */
#include "app/endpoint/table.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/text/fit.h"
#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::endpoint {
namespace {

using Column = std::vector<std::string>;

// A corrupt cell borrows the look of a suspended one, whatever its own display, and differs from
// it by the label.
DisplayStyle style_of(const InstanceCell& cell) {
  DisplayStyle style = style_of(cell.corrupt ? EpDisplay::suspended : cell.display);
  if (cell.corrupt) style.label = "CORRUPT";
  return style;
}

// The state, and what waits for the line that a person has begun in the session: it follows once
// they end the line or let go.
std::string state_of(const InstanceCell& cell) {
  const std::string_view label = style_of(cell).label;
  const std::uint64_t waiting = cell.waiting_for_person;
  if (waiting == 0) return std::string(label);
  return fmt::format("{} ({})", label, waiting_for_person_words(waiting));
}

// Made harmless, and all as wide on a terminal.
Column aligned(Column texts) {
  std::size_t widest = 0;
  for (std::string& text : texts) {
    text = text::escape_controls(text);
    widest = std::max(widest, text::width(text));
  }
  for (std::string& text : texts) text = text::pad_end_columns(text, widest);
  return texts;
}

// The field may be a pointer to a member or a function of the cell, as std::invoke takes both.
template <class Field>
Column column(std::span<const InstanceCell> cells, Field field) {
  Column texts;
  for (const InstanceCell& cell : cells) texts.emplace_back(std::invoke(field, cell));
  return aligned(std::move(texts));
}

Column project_column(std::span<const InstanceCell> cells) {
  std::vector<ProjectRef> projects;
  for (const InstanceCell& cell : cells) {
    if (cell.project) projects.push_back(*cell.project);
  }
  const Column labels = context::disambiguate_project_ids(projects);
  // The labels exist only for cells that have a project, in the order of the cells. For projects
  // p, none, q the lambda takes the first label, gives "-" without moving on, and then takes the
  // second. It therefore relies on column visiting each cell once and in order.
  auto label = labels.begin();
  return column(cells,
                [&](const InstanceCell& cell) { return cell.project ? *label++ + "/" : "-"; });
}

}  // namespace

// The perch is turned into a full row just to reuse its display rule. No node labels are passed,
// since they change only a controller's text and not whether there is one.
InstanceCell this_node_cell(const home::PerchEntry& entry,
                            const std::optional<home::InfoJson>& info,
                            std::optional<ProjectRef> project) {
  return {.id = entry.id.str(),
          .kind = entry.state().empty() ? "-" : std::string(entry.state()),
          .blurb = info ? info->resources.value_or("-") : "-",
          .project = std::move(project),
          .corrupt = entry.is_corrupt(),
          .display = from_perch(entry, info).display()};
}

InstanceCell instance_cell_from_resource(const peer::ResourceRow& row) {
  InstanceCell cell{.id = row.id.str(),
                    .kind = row.endpoint_type ? row.endpoint_type->tag() : "-",
                    .blurb = row.resources.value_or("-"),
                    .display = from_resource_row(row).display()};
  if (!row.recent_projects.empty()) {
    // An advertisement brings only project ids, so the first one serves as both id and display.
    cell.project = {.id = row.recent_projects.front(), .display = row.recent_projects.front()};
  }
  return cell;
}

std::string TableStyle::paint(std::string_view code, std::string_view text) const {
  // The text is escaped before the colour codes go around it, as escaping the result would spoil
  // those codes. Without colour it is escaped all the same.
  std::string harmless = text::escape_controls(text);
  return color ? fmt::format("\x1b[{}m{}\x1b[0m", code, harmless) : harmless;
}

std::vector<InstanceCell> filter_and_order(std::vector<InstanceCell> cells, bool show_all) {
  std::erase_if(cells, [&](const InstanceCell& cell) {
    // A corrupt cell is kept even when its display is suspended, so that the damage is seen
    // without asking for all.
    return !show_all && !cell.corrupt && cell.display == EpDisplay::suspended;
  });
  // Sound cells come before corrupt ones, then the order of EpDisplay decides, then the id. The
  // tuple holds references, so the cell must be taken by reference and not by value.
  std::ranges::stable_sort(cells, {}, [](const InstanceCell& cell) {
    return std::tie(cell.corrupt, cell.display, cell.id);
  });
  return cells;
}

std::string format_instance_rows(std::span<const InstanceCell> cells, const TableStyle& style) {
  const Column ids = column(cells, &InstanceCell::id);
  const Column projects = project_column(cells);
  const Column kinds = column(cells, &InstanceCell::kind);
  const Column states = column(cells, state_of);

  std::string table;
  for (std::size_t at = 0; at < cells.size(); ++at) {
    const auto [label, square, color] = style_of(cells[at]);
    const std::string state = state_of(cells[at]);
    table += fmt::format("  {} {}  {}  {}  {}", style.paint(color, square), ids[at], projects[at],
                         kinds[at], style.paint(color, state));
    if (style.detail) {
      // The padding is what the aligned text has beyond the bare state, and it stays outside the
      // colour. If the widest state takes nine columns, CORRUPT is followed by two spaces. Without
      // the detail no padding is written, so lines do not end in blanks.
      const std::string padding = states[at].substr(state.size());
      table += fmt::format("{}  {}", padding, text::escape_controls(cells[at].blurb));
    }
    table += '\n';
  }
  return table;
}

// With 3 shown and 2 hidden the text is "  Total: 3 (+2 suspended hidden)". The caller has to
// count the hidden ones, as filter_and_order returns only what is left.
std::string render_total(std::size_t shown, std::size_t hidden, const TableStyle& style) {
  std::string total = fmt::format("  Total: {}", shown);
  if (hidden > 0) total += fmt::format(" (+{} suspended hidden)", hidden);
  return style.paint("90", total) + '\n';
}

}  // namespace kiv::endpoint
