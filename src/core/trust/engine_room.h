// The engine room is the node's one reserved endpoint: the seat from which a person, having shown a
// code of its anchor subnet, sets the node's access policy. Every function reads the files afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"
#include "core/home/perch.h"

namespace kiv::trust {

using protocol::engine_room_id;
// The same as a checked name.
const EndpointId& engine_room_endpoint();

// The text with which anything that would make, start or rename an endpoint refuses that id. None
// for every other id.
std::optional<std::string> reserved_id_refusal(std::string_view id);

// identity/trust/engine-room.json.
struct EngineRoom {
  std::string home_subnet;  // The anchor, whose codes bring the engine room up.
  std::string adapter;
  // The nodes that may learn of it, by key. Only the engine room itself adds any, by editing the
  // file.
  std::vector<std::string> advertise_to;
  std::uint64_t provisioned_ms = 0;

  // None also when the file is damaged.
  static std::optional<EngineRoom> load(const Home& home);
  // None only when there is no file: a damaged one is an error that names it, for a check that a
  // record which cannot be read must not pass as none.
  static Result<std::optional<EngineRoom>> load_checked(const Home& home);

  bool advertises_to(std::string_view node) const;

  bool operator==(const EngineRoom&) const = default;
};

const json::Shape<EngineRoom>& shape_of(json::For<EngineRoom>);

enum class ProvisionOutcome { created, reset };

// Neither touches a GateLedger, so neither is a way around its back-off.

// Writes a fresh record, advertised nowhere, in place of any other.
Result<ProvisionOutcome> provision_engine_room(const Home& home, std::string_view home_subnet,
                                               std::string_view adapter, std::uint64_t now_ms);
// Removes the record, if there is one.
Result<> clear_engine_room(const Home& home);

home::Perch engine_room_perch(const Home& home);
// None while no session is bound.
std::optional<std::string> engine_room_session_id(const Home& home);

// Online is provisioned, with a controller at the controls.
enum class EngineRoomPosture { online, offline };
EngineRoomPosture posture_now(const Home& home);
// Online, and advertised to someone.
bool engine_room_advertisable(const Home& home);

// To be called whenever a controller takes or leaves an endpoint's session: what the engine room
// was empowered for must not pass to the next one. Does nothing for other endpoints.
Result<> drop_authority_at_edge(const Home& home, std::string_view id);

}  // namespace kiv::trust
