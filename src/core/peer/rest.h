// Asks a node to suspend or wake an endpoint. A request that its gate refuses gets no reply.
#pragma once

#include <string>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

namespace rest_outcome {
inline constexpr char edge[] = "edge";        // The detail is the change: "Active->Suspended".
inline constexpr char no_edge[] = "no_edge";  // The detail is empty.
inline constexpr char fail[] = "fail";        // The detail says why.
}  // namespace rest_outcome

struct RestKinds {
  struct Request {
    std::string endpoint;
    std::string event;  // "suspend" or "wake"
    std::string op_id;
  };
  struct Reply {
    std::string outcome;
    std::string detail;
  };

  using Variant = std::variant<Request, Reply>;
};
using RestRecord = OneOf<RestKinds>;

const json::Tagged<RestRecord>& shape_of(json::For<RestRecord>);

}  // namespace kiv::peer
