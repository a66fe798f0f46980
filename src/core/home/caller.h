// Who am I? A command often runs inside an agent's session, and then speaks for that endpoint.
// Nothing is written, no daemon is asked, and whatever cannot be read counts as absent.
#pragma once

#include <optional>
#include <string>

#include "core/home/home.h"
#include "core/protocol/endpoint_type.h"

namespace kiv::home {

// The first of: the endpoint bound to $FEN_SESSION_ID; $KIV_AGENT_ID, unchecked; $KIV_ENDPOINT_ID
// if it has a record; the ancestry's answer.
std::optional<std::string> detect_self_id(const Home& home);

// The top-level endpoint whose record names our nearest ancestor as its process or that one's
// parent. None, with one diagnostic line a process, when several name the same ancestor.
std::optional<std::string> detect_self_by_ancestry(const Home& home);

// Give these two what detect_self_id found, never a name that the caller chose. Both are none
// unless the id has a record on this node.

// The sender that the access gate judges.
std::optional<PerchName> session_proven_sender(const Home& home,
                                               const std::optional<std::string>& id);
// What kind of endpoint is calling. None stands for the local user.
std::optional<protocol::EndpointType> classify_local_origin(const Home& home,
                                                            const std::optional<std::string>& id);

struct Caller {
  std::optional<std::string> id;
  std::optional<PerchName> proven;
  std::optional<protocol::EndpointType> origin;
};

// All three answers, from one reading of the record.
Caller detect_caller(const Home& home);

}  // namespace kiv::home
