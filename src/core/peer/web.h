// Reaches what another node serves. Either request may be answered by a WebErr, which is always
// the last line.
//
//   Web         is answered by a WebReply, the body in WebChunks, and a WebDone
//   ServeFor    by a ServeForReply
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/fwd.h"
#include "core/peer/one_of.h"

namespace kiv::peer {

struct WebKinds {
  struct Web {
    std::string path;  // What follows the owning node's label in the URL.
    std::optional<std::string> query;
    bool head = false;                 // No body is wanted.
    std::optional<std::string> range;  // The value of a Range header.
  };
  // Asks the owning node to serve one of its files to an endpoint of the asking node.
  struct ServeFor {
    std::string path;
    std::string audience;
    std::uint64_t ttl_ms = 0;
    std::optional<std::string> origin;  // The id of the message that quoted the path.
  };
  struct ServeForReply {
    std::string url;
    std::string served_name;
  };
  struct WebReply {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct WebChunk {
    std::string data_b64;
  };
  struct WebDone {};
  struct WebErr {
    std::string message;
    bool refused = false;  // By the owning node's access rules.
  };

  using Variant = std::variant<Web, ServeFor, ServeForReply, WebReply, WebChunk, WebDone, WebErr>;
};
using WebRecord = OneOf<WebKinds>;

const json::Tagged<WebRecord>& shape_of(json::For<WebRecord>);

}  // namespace kiv::peer
