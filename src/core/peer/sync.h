// Pulls branches of the context store from a peer, as a git bundle. A Request is answered by at
// most one Deny, then by Chunks and a Done, or by an Err. Every line carries the request's
// `sync_id`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

struct SyncKinds {
  struct Request {
    std::string sync_id;
    std::vector<std::string> refs;
    std::map<std::string, std::string> have_tips;  // Of those that the requester has already.
  };
  // The exchange goes on without these branches.
  struct Deny {
    std::string sync_id;
    std::vector<std::string> refs;
    std::string message;
  };
  struct Chunk {
    std::string sync_id;
    std::uint64_t offset = 0;
    std::string data_b64;
  };
  struct Done {
    std::string sync_id;
    std::uint64_t total = 0;        // The bundle's size; 0 when there is nothing new.
    std::vector<std::string> refs;  // The branches in it.
  };
  struct Err {
    std::string sync_id;
    std::string message;
  };

  using Variant = std::variant<Request, Deny, Chunk, Done, Err>;
};
using SyncRecord = OneOf<SyncKinds>;

const json::Tagged<SyncRecord>& shape_of(json::For<SyncRecord>);

}  // namespace kiv::peer
