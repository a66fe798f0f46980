// Who am I? A command often runs inside an agent's session, and then speaks for that endpoint.
// Nothing is written, no daemon is asked, and whatever cannot be read counts as absent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/process_identity.h"
#include "base/os/this_process.h"
#include "core/home/home.h"
#include "core/protocol/endpoint_type.h"

namespace kiv::home {

// The first of: the endpoint bound to $FEN_SESSION_ID; $KIV_AGENT_ID, unchecked; $KIV_ENDPOINT_ID
// if it has a record; the ancestry's answer.
std::optional<std::string> detect_self_id(const Home& home);

// The top-level endpoint whose record names our nearest ancestor as its process or that one's
// parent. None, with one diagnostic line a process, when several name the same ancestor.
std::optional<std::string> detect_self_by_ancestry(const Home& home);

// What kind of endpoint is calling. None stands for the local user. Give it what detect_self_id
// found, never a name that the caller chose. It is none unless the id has a record on this node.
std::optional<protocol::EndpointType> classify_local_origin(const Home& home,
                                                            const std::optional<std::string>& id);

struct Caller {
  std::optional<std::string> id;
  std::optional<PerchName> proven;
  std::optional<protocol::EndpointType> origin;
};

// All three answers, from one reading of the record.
Caller detect_caller(const Home& home);

// The process that asks, as detection reads it: its variables, and its ancestors nearest first.
struct CallingProcess {
  std::function<std::optional<std::string>(std::string_view)> env_text;
  std::function<std::vector<os::Pid>()> ancestry;
  // An ambiguous ancestry is reported once in a process that detects only itself, and each time
  // for another's. A process that detects others keeps the perches' records in memory meanwhile.
  bool is_this_one = true;
};

// The process that calls, as detect_caller asks it.
CallingProcess this_process();

// The caller of another process of this account: one that asks through a socket, say, whose peer
// cannot choose what it is found to be. Its variables are those that it was started with. None
// when the process cannot be read, or has been replaced while it was read. A pid names the process
// that asks only while it is seen to ask: the caller checks that afterwards.
std::optional<Caller> detect_caller_of(const Home& home, os::Pid pid);
// The same of a process that is held already, as the peer of a socket is by its handle.
std::optional<Caller> detect_caller_of(const Home& home, const os::HeldProcess& held);

Caller detect_caller(const Home& home, const CallingProcess& process);

}  // namespace kiv::home
