// Asks a node to fork one of its endpoints. A request that its gate refuses gets no reply.
#pragma once

#include <optional>
#include <string>

#include "base/json/fwd.h"

namespace kiv::peer {

struct ForkRecord {
  std::string kind = "fork";
  std::string op_id;
  std::string source;
  std::string new_id;
  std::string subnet;  // The receiving node must hold it.
  std::optional<std::string> requester_node_claimed;
};

namespace fork_outcome {
inline constexpr char forked[] = "forked";
inline constexpr char no_source[] = "no_source";
inline constexpr char taken[] = "taken";
inline constexpr char no_subnet[] = "no_subnet";
inline constexpr char bad_request[] = "bad_request";
inline constexpr char failed[] = "failed";
}  // namespace fork_outcome

struct ForkReply {
  std::string outcome;
  std::optional<std::string> detail;  // With every outcome but `forked`.
};

const json::Shape<ForkRecord>& shape_of(json::For<ForkRecord>);
const json::Shape<ForkReply>& shape_of(json::For<ForkReply>);

}  // namespace kiv::peer
