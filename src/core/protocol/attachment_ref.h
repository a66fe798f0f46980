#pragma once

#include <cstdint>
#include <string>

#include "base/json/fwd.h"

namespace kiv::protocol {

// One attachment of a message, as it is served.
struct AttachmentRef {
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;

  bool operator==(const AttachmentRef&) const = default;
};

const json::Shape<AttachmentRef>& shape_of(json::For<AttachmentRef>);

}  // namespace kiv::protocol
