// Asks a node whether it serves a subnet: whether it is a member, and has not detached.
#pragma once

#include <string>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

struct ServeProbeKinds {
  struct Request {
    std::string serve_probe;  // The subnet's name.
  };
  struct Reply {
    bool serving = false;
  };

  using Variant = std::variant<Request, Reply>;
};
using ServeProbeRecord = OneOf<ServeProbeKinds>;

const json::Tagged<ServeProbeRecord>& shape_of(json::For<ServeProbeRecord>);

}  // namespace kiv::peer
