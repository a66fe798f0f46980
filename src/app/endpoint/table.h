// The listing's tables, with a line for each endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoint/rows.h"

namespace kiv::endpoint {

struct InstanceCell {
  std::string id;
  std::string kind = "-";
  std::string blurb = "-";
  std::optional<ProjectRef> project;
  bool corrupt = false;
  EpDisplay display = EpDisplay::offline;
  std::uint64_t waiting_for_person = 0;  // Messages that wait for a person's line.
};

InstanceCell this_node_cell(const home::PerchEntry& entry,
                            const std::optional<home::InfoJson>& info,
                            std::optional<ProjectRef> project);
InstanceCell instance_cell_from_resource(const peer::ResourceRow& row);

struct TableStyle {
  bool detail = false;    // With the blurbs.
  bool show_all = false;  // With the suspended endpoints.
  bool color = false;

  // The text with its control characters escaped, and in that SGR colour if there is colour.
  std::string paint(std::string_view code, std::string_view text) const;
};

// By state and then by id, the corrupt last; the suspended only with `show_all`.
std::vector<InstanceCell> filter_and_order(std::vector<InstanceCell> cells, bool show_all);

// Every line of these ends in a line feed.
std::string format_instance_rows(std::span<const InstanceCell> cells, const TableStyle& style);
std::string render_total(std::size_t shown, std::size_t hidden, const TableStyle& style);

}  // namespace kiv::endpoint
