// The digest of an endpoint on another node: the owner projects it as it would for a local reader
// and sends one snapshot back. Both ends are here. Nothing is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/peer/digest_pull.h"
#include "service/digest/model.h"
#include "service/remote/serving.h"

namespace kiv::remote {

// The owner's answer, or none when its gate refuses. A name that is no endpoint id is refused
// before anything else is done with it.
Served<peer::DigestPullRecord> serve_digest_pull(const Home& home, const NodeId& peer,
                                                 const peer::DigestPullRecord::Request& request);

struct WanDigestOutcome {
  enum class Kind {
    pulled,
    no_digest,
    no_reply,  // The owner ended the stream without a word: its gate refused.
    declined,  // `text` says why, in the owner's words or ours.
    ambiguous,
    not_found,
    local,  // The address is this node's: nothing was sent.
    failed,
  };

  Kind kind = Kind::failed;
  std::string node;  // The owner's key, in hex.
  std::string text;
  std::optional<digest::SnapshotPayload> snapshot;
};

WanDigestOutcome wan_digest_pull(const Home& home, std::string_view target,
                                 std::optional<std::uint64_t> window_turns);

}  // namespace kiv::remote
