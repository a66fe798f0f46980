#include "core/protocol/address.h"

#include "base/text/split.h"

namespace kiv::protocol {
namespace {

Result<EndpointId> parse_part(std::string_view what, std::string_view text) {
  auto part = EndpointId::parse(text);
  if (!part) return fail(ErrorKind::invalid_input, "invalid {}: {}", what, part.error());
  return part;
}

}  // namespace

Result<Address> Address::parse(std::string_view text) {
  const auto at = text::rsplit_once(text, "@");
  const std::string_view rest = at ? at->before : text;
  const auto colon = text::split_once(rest, ":");

  Address address;
  address.id = KIV_TRY(parse_part("endpoint id", colon ? colon->after : rest));
  if (colon) {
    KIV_TRY(parse_part("subnet qualifier", colon->before));
    address.subnet = KIV_TRY(SubnetName::parse(colon->before));
  }
  if (at) address.node = KIV_TRY(parse_part("node qualifier", at->after)).str();
  return address;
}

std::string Address::to_string() const {
  std::string text = subnet ? fmt::format("{}:{}", *subnet, id) : id.str();
  if (node) text += "@" + *node;
  return text;
}

}  // namespace kiv::protocol
