// Binding an agent's session to its endpoint's perch.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/os/this_process.h"
#include "base/text/recast.h"
#include "core/home/home.h"
#include "core/protocol/endpoint_type.h"

namespace kiv::harness {

enum class BindFailure {
  no_seed,
  stale_seed,
  empty_session,
  conflict,  // Its text may run to a second line.
  anchor_refused,
  psyche_custody_squat,
  io,
};

// The text is the verdict line.
using BindError = ErrorOf<BindFailure>;

template <class T>
Result<T, BindError> or_bind_io(Result<T> result) {
  return recast(std::move(result),
                [](const Error& error) { return fail(BindFailure::io, "BIND_IO: {}", error); });
}

enum class BindCaller {
  listener,    // It stays, and relays the endpoint's messages.
  agent_bind,  // For an agent in one of the broker's terminals.
  open_bind,   // For an endpoint of any other type.
};

struct Binding {
  std::string session_id;
  os::Pid parent_pid = 0;
  std::optional<std::string> adapter;  // An empty one is none.
  std::optional<std::string> subnet;   // The home of a new endpoint.
  protocol::EndpointType endpoint_type = protocol::EndpointType::Kind::live_agent;
  BindCaller caller = BindCaller::listener;
  std::optional<std::string> cwd;
};

// Makes this process the perch's holder, with a fresh record that keeps only what outlives a
// session, and gives the api token. Binds of one perch take turns. Nothing is undone on failure.
Result<std::string, BindError> establish_perch(const Home& home, const EndpointId& id,
                                               const Binding& binding);

}  // namespace kiv::harness
