// Finding the session that an attach stream asks for.
//
//   families.on(StreamFamily::attach, route_attach(serve_attach));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/peer/attach.h"
#include "service/dispatch/family_table.h"

namespace kiv::dispatch {

struct AttachTarget {
  std::string endpoint;  // As the broker lists it.
  // The one that the stream named by its id, or else the endpoint's.
  std::uint64_t session_id = 0;
  std::optional<peer::AttachRecord> first_record;  // The opener, if it reads as one.
};

// It may run for as long as it likes: attachments do not count against the limit on workers. Its
// stream is retired gently, so what it sent on another connection still goes out.
using AttachServer = std::function<Result<std::string>(InboundStream&, const AttachTarget&)>;

// A stream that names no live session of an endpoint is ended without a word.
Server route_attach(AttachServer serve);

}  // namespace kiv::dispatch
