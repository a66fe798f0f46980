// Asks a node for an endpoint's transcript digest. A request that its gate refuses gets no reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

namespace digest_outcome {
inline constexpr char ok[] = "ok";                // The payload is the snapshot, as JSON text.
inline constexpr char no_digest[] = "no_digest";  // The payload is empty.
inline constexpr char fail[] = "fail";            // The payload says why.
}  // namespace digest_outcome

struct DigestPullKinds {
  struct Request {
    std::string endpoint;
    bool digest_pull = true;  // Tells this request from those of other families.
    std::optional<std::uint64_t> window_turns;
    std::string op_id;
  };
  struct Reply {
    std::string outcome;
    std::string payload;
  };

  using Variant = std::variant<Request, Reply>;
};
using DigestPullRecord = OneOf<DigestPullKinds>;

const json::Tagged<DigestPullRecord>& shape_of(json::For<DigestPullRecord>);

}  // namespace kiv::peer
