// The last message into an endpoint and the last one out of it, each as a short excerpt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/perch.h"
#include "core/protocol/event.h"

namespace kiv::mail {

enum class Direction { inbound, outbound };

struct LastMsg {
  std::uint64_t at_ms = 0;
  std::optional<std::string> peer;
  std::string excerpt;  // The first ten words: of the body, when the payload is a "msg" event.
  bool truncated = false;

  bool operator==(const LastMsg&) const = default;
};

const json::Shape<LastMsg>& shape_of(json::For<LastMsg>);

namespace lastmsg {

// Creates the perch if need be. `parsed`: the payload as the caller parsed it, where it did.
Result<> record_at(const home::Perch& perch, Direction direction, std::optional<std::string> peer,
                   std::string_view payload, std::uint64_t at_ms,
                   const protocol::ParsedEvent* parsed = nullptr);

// None when the record is absent, unreadable or damaged.
std::optional<LastMsg> read_at(const home::Perch& perch, Direction direction);

}  // namespace lastmsg
}  // namespace kiv::mail
