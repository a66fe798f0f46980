/*
 * Maps endpoint tags to kinds and back, and gives the type its JSON form. One table serves both
 * directions, tag_of by kind and from_tag by text. The tag is stored beside the kind, so one that
 * the table does not list still goes back out unchanged.
 */
#include "core/protocol/endpoint_type.h"

#include <stdexcept>
#include <utility>

#include "base/json/shape.h"
#include "base/text/trim.h"

namespace kiv::protocol {
namespace {

using enum EndpointType::Kind;

constexpr std::string_view shell_prefix = "shell:";

constexpr std::pair<std::string_view, EndpointType::Kind> fixed_tags[] = {
    {"ready_agent", ready_agent}, {"live_agent", live_agent},
    {"psyche", psyche},           {"worker", worker},
    {"kiv_node", kiv_node},       {"presence_channel", presence_channel},
};

}  // namespace

std::string_view tag_of(EndpointType::Kind kind) {
  for (const auto& [tag, fixed] : fixed_tags) {
    if (fixed == kind) return tag;
  }
  // Reached for shell and unknown, whose kind does not settle the tag, so building an EndpointType
  // from either kind alone throws.
  throw std::logic_error("an endpoint kind with no tag of its own");
}

EndpointType::EndpointType(Kind kind) : kind_(kind), tag_(tag_of(kind)) {}

EndpointType EndpointType::from_tag(std::string_view tag) {
  for (const auto& [fixed, kind] : fixed_tags) {
    if (tag == fixed) return {kind, tag};
  }
  // "shell:" alone is already a shell. "gateway" is in no table and gets kind unknown, which is
  // why is_gateway compares the tag.
  return {tag.starts_with(shell_prefix) ? shell : unknown, tag};
}

std::optional<std::string_view> EndpointType::shell_adapter() const {
  return text::strip_prefix(tag_, shell_prefix);
}

const json::Via<EndpointType, std::string>& shape_of(json::For<EndpointType>) {
  static const json::Via<EndpointType, std::string> form{
      [](const EndpointType& type) { return type.tag(); },
      // A decoder takes the wire value by value, as Via::From does.
      // NOLINTNEXTLINE(performance-unnecessary-value-param)
      [](std::string tag) -> Result<EndpointType> { return EndpointType::from_tag(tag); }};
  return form;
}

}  // namespace kiv::protocol
