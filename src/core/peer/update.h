// Pulls a newer signed release from a peer. Every line of one exchange carries the same `upd_id`.
//
//   Query                   is answered by UpToDate or an Offer
//   Fetch, FetchArtifact    after an Offer, by Chunks and a Done, or by an Err
//   StatusQuery             by a Status
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

struct UpdKinds {
  struct Query {
    std::string upd_id;
    std::uint64_t current_version = 0;
    std::string channel;
  };
  struct Offer {
    std::string upd_id;
    std::string metadata_json;  // Exactly the text that was signed.
    std::string signature_hex;
  };
  struct UpToDate {
    std::string upd_id;
  };
  // For a single release.
  struct Fetch {
    std::string upd_id;
  };
  // For one artifact of an update set.
  struct FetchArtifact {
    std::string upd_id;
    std::string platform;  // A target triple.
  };
  struct StatusQuery {
    std::string upd_id;
  };
  // A node that is no member is told nothing but the id.
  struct Status {
    std::string upd_id;
    std::optional<std::string> channel;
    std::optional<std::uint64_t> staged_version;
    std::optional<std::uint64_t> applied_version;
    std::optional<std::string> last_outcome;
  };
  struct Chunk {
    std::string upd_id;
    std::uint64_t offset = 0;
    std::string data_b64;
  };
  struct Done {
    std::string upd_id;
    std::uint64_t total = 0;
  };
  struct Err {
    std::string upd_id;
    std::string message;
  };

  using Variant = std::variant<Query, Offer, UpToDate, Fetch, FetchArtifact, StatusQuery, Status,
                               Chunk, Done, Err>;
};
using UpdRecord = OneOf<UpdKinds>;

const json::Tagged<UpdRecord>& shape_of(json::For<UpdRecord>);

}  // namespace kiv::peer
