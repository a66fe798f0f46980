/*
 * Works out the engine room's state from its record and from the info of its perch, which tells of
 * the controller and the bound session. Provisioning and clearing change only the record. Posture
 * and advertisability need a readable record and a controller at once. When control changes hands,
 * the bound session is looked up and its empowerments are dropped.
 */
#include "core/trust/engine_room.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/trust/empowerments.h"

namespace kiv::trust {
namespace {

json::Store record_file(const Home& home) {
  return {.path = home.engine_room_file(), .lenient = true};
}

bool has_controller(const Home& home) {
  const std::optional<home::InfoJson> info = home::read_info(engine_room_perch(home));
  // Missing info counts as no controller.
  return info && info->seats.controlled;
}

}  // namespace

const EndpointId& engine_room_endpoint() {
  static const EndpointId id = EndpointId::parse(engine_room_id).value();
  return id;
}

std::optional<std::string> reserved_id_refusal(std::string_view id) {
  // The whole id is compared, case included: "Engine-Room" and "engine-room2" get no refusal.
  if (id != engine_room_id) return std::nullopt;
  return fmt::format(
      "'{0}' is reserved for this node's engine room and is never brought up by hand — bring it up "
      "with `kiv rc {0}`, which asks for a member or admin code for its anchor subnet. Nothing was "
      "created.",
      id);
}

std::optional<EngineRoom> EngineRoom::load(const Home& home) {
  // An error is folded into none here, so a caller that must tell damage from absence needs
  // `load_checked`.
  return json::load_store_if_present<EngineRoom>(record_file(home)).value_or(std::nullopt);
}

Result<std::optional<EngineRoom>> EngineRoom::load_checked(const Home& home) {
  // Describes the store without the lenient flag that `record_file` sets, so that damage comes
  // back as an error.
  return json::load_store_if_present<EngineRoom>({.path = home.engine_room_file()});
}

bool EngineRoom::advertises_to(std::string_view node) const {
  return std::ranges::count(advertise_to, node) > 0;
}

const json::Shape<EngineRoom>& shape_of(json::For<EngineRoom>) {
  // A record without `home_subnet` or `adapter` does not load: {"home_subnet":"a"} counts as no
  // record, and the engine room stays offline. An empty `advertise_to` is left out of the file
  // when it is written.
  static const json::Shape<EngineRoom> shape{
      json::required("home_subnet", &EngineRoom::home_subnet),
      json::required("adapter", &EngineRoom::adapter),
      json::omittable("advertise_to", &EngineRoom::advertise_to),
      json::defaulted("provisioned_ms", &EngineRoom::provisioned_ms),
  };
  return shape;
}

Result<ProvisionOutcome> provision_engine_room(const Home& home, std::string_view home_subnet,
                                               std::string_view adapter, std::uint64_t now_ms) {
  const json::Store file = record_file(home);
  // Held from before the read until after the save, so that the outcome returned describes the
  // record which this call replaced.
  const os::FileLock lock = KIV_TRY(json::lock_store(file));
  // One that cannot be read is there all the same: it is reset, as the refusal to reset it says.
  const auto read = EngineRoom::load_checked(home);
  // False only when there is no file. `!read` has to come first, since an error holds no value to
  // look into.
  const bool existed = !read || read->has_value();
  KIV_TRY(json::save_store(file, EngineRoom{.home_subnet = std::string(home_subnet),
                                            .adapter = std::string(adapter),
                                            .provisioned_ms = now_ms}));
  return existed ? ProvisionOutcome::reset : ProvisionOutcome::created;
}

Result<> clear_engine_room(const Home& home) {
  KIV_TRY(os::remove_file_if_present(home.engine_room_file()));
  return {};
}

home::Perch engine_room_perch(const Home& home) {
  return home::Perch(home, engine_room_endpoint());
}

std::optional<std::string> engine_room_session_id(const Home& home) {
  const std::optional<home::InfoJson> info = home::read_info(engine_room_perch(home));
  // Info can exist before a session is bound; its empty id becomes none, so that no caller makes a
  // session key of it.
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

EngineRoomPosture posture_now(const Home& home) {
  // Both are needed: a controller without a readable record is still offline.
  return EngineRoom::load(home) && has_controller(home) ? EngineRoomPosture::online
                                                        : EngineRoomPosture::offline;
}

bool engine_room_advertisable(const Home& home) {
  // Repeats the two conditions of `posture_now` on a single reading of the record, so a change to
  // what online means has to be made in both places.
  const std::optional<EngineRoom> record = EngineRoom::load(home);
  return record && !record->advertise_to.empty() && has_controller(home);
}

Result<> drop_authority_at_edge(const Home& home, std::string_view id) {
  if (id != engine_room_id) return {};
  const std::optional<std::string> session = engine_room_session_id(home);
  // The session is the one the perch names at this moment, so the call has to come while the info
  // still names the session that is to lose its grants. With none bound there is nothing to drop,
  // which is a success.
  return session ? drop_all(home, SessionKey::of(*session)) : Result<>();
}

}  // namespace kiv::trust
