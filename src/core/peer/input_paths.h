// File paths that a remote controller pastes name files on its own machine. The session's node asks
// the controller to serve them, and is answered path by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

inline constexpr std::size_t max_input_paths = 5;
// How long a pasted path may be served, from the request's `received_at_ms`.
inline constexpr std::uint64_t input_reference_ttl_ms = 86'400'000;

struct InputPathRequest {
  std::string receipt_id;
  std::string session;
  std::vector<std::string> paths;
  std::uint64_t received_at_ms = 0;  // By the clock of the session's node.
};

struct InputPathOutcomeKinds {
  struct Registered {
    std::string url;
    std::uint64_t expires_at_ms = 0;
  };
  struct Missing {};
  // The controller refused, or gave up.
  struct Declined {
    std::string reason;
  };
  // The controller got no usable answer from its own daemon.
  struct Unanswered {
    std::string reason;
  };

  using Variant = std::variant<Registered, Missing, Declined, Unanswered>;
};
using InputPathOutcome = OneOf<InputPathOutcomeKinds>;

struct InputPathResult {
  std::string path;
  InputPathOutcome outcome;
};

struct InputPathReply {
  std::string receipt_id;
  std::vector<InputPathResult> results;  // One for each path asked about, in any order.
};

const json::Shape<InputPathRequest>& shape_of(json::For<InputPathRequest>);
const json::Tagged<InputPathOutcome>& shape_of(json::For<InputPathOutcome>);
const json::Shape<InputPathResult>& shape_of(json::For<InputPathResult>);
const json::Shape<InputPathReply>& shape_of(json::For<InputPathReply>);

}  // namespace kiv::peer
