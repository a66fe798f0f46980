#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"
#include "core/protocol/ids.h"

namespace kiv::protocol {

// Where something is sent: [subnet:]id[@node]. Every part obeys the id rule.
struct Address {
  std::optional<SubnetName> subnet;
  EndpointId id;
  std::optional<std::string> node;  // A label or a key prefix, not yet resolved.

  // Of several bad parts the error names the id, else the subnet.
  static Result<Address> parse(std::string_view text);

  bool is_qualified() const { return subnet || node; }
  std::string to_string() const;

  bool operator==(const Address&) const = default;
};

}  // namespace kiv::protocol
