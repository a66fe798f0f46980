// The two ways in which a session comes to its perch.
//
// A harness that runs by itself leaves a seed with the daemon, under its own pid, and then starts a
// listener, which finds the seed by its parent's pid. One that the broker hosts only binds.
#pragma once

#include <optional>
#include <string>

#include "service/harness/establish.h"  // IWYU pragma: export

namespace kiv::harness {

// For a session in this process's directory. Starts the daemon if need be.
Result<> plant_seed(const Home& home, os::Pid harness, std::string session_id);

struct ListenRequest {
  os::Pid anchor = 0;                     // The harness.
  std::optional<std::string> session_id;  // Only for when there is no seed.
  std::optional<std::string> adapter;
  std::optional<std::string> subnet;
};

// Both give the api token.

// Uses up the anchor's seed, unless the perch cannot be had. Starts the daemon if need be.
Result<std::string, BindError> bind_listener(const Home& home, const EndpointId& id,
                                             const ListenRequest& request);

struct SpawnedSession {
  std::string session_id;
  protocol::EndpointType endpoint_type;
  std::optional<std::string> adapter;
  std::optional<std::string> subnet;
};

Result<std::string, BindError> bind_spawned(const Home& home, const EndpointId& id,
                                            const SpawnedSession& session);

// After the bind. Where the record does not allow it, or cannot be written, a line says so.

// Only for a listener whose adapter hosts live agents.
void bring_listener_online(const Home& home, const EndpointId& id);
// Also ends the wait for a session that was being resumed.
void bring_spawned_online(const Home& home, const EndpointId& id);

}  // namespace kiv::harness
