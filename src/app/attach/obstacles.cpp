#include "app/attach/obstacles.h"

#include "app/attach/ending.h"
#include "app/attach/establish.h"
#include "app/attach/holder.h"
#include "core/home/info.h"
#include "core/home/perch.h"

namespace kiv::attach {
namespace {

using Info = std::optional<home::InfoJson>;

// None also for a target that names a node or a subnet.
Info local_record(const Home& home, std::string_view target) {
  const auto name = PerchName::parse(target);
  if (!name || canonical_wire_id(target) != target) return std::nullopt;
  return home::read_info(home::Perch(home, *name));
}

bool is_offline(const Info& info) { return info && info->status == home::Status::offline; }

std::optional<std::string> engine_room_closed(const AttachRequest& request) {
  if (request.intent == AttachIntent::viewer) {
    return "The engine room has no viewport — it is never watched, from any machine.\n"
           "  kiv rc engine-room          to take its controls at this machine";
  }
  if (request.target == protocol::engine_room_id) return std::nullopt;
  return "The engine room takes its controls from its own node only.\n"
         "  Run `kiv rc engine-room` on that machine.";
}

std::optional<std::string> controlled_elsewhere(const Home& home, std::string_view target) {
  const Info info = local_record(home, target);
  if (!info || !info->seats.driven_by || is_offline(info)) return std::nullopt;
  return controlled_by(target, holder_named(home, *info->seats.driven_by), target);
}

std::optional<std::string> not_running(const AttachRequest& request, hosting::SessionTruth truth,
                                       const Info& info) {
  const std::string& id = request.target;
  const bool is_engine_room = id == protocol::engine_room_id;
  const auto remedy = [&](std::string_view verb, std::string_view effect) {
    if (!is_engine_room) return fmt::format("  kiv {} {}   {}", verb, id, effect);
    return fmt::format(
        "  kiv rc {}   to bring it up and take its controls (it asks for a member or admin code)",
        id);
  };
  if (truth == hosting::SessionTruth::zombie) {
    return fmt::format(
        "Endpoint '{}' has a defunct session — its client process tree is gone. Not attaching.\n{}",
        id, remedy("endpoint start", "to reap it and start a fresh session"));
  }
  if (!is_offline(info) || (is_engine_room && request.code)) return std::nullopt;
  return fmt::format("Endpoint '{}' is offline — nothing to attach to.\n{}", id,
                     remedy("go", "to bring it back up and attach"));
}

bool is_harness_hosted(const OwnerResolver& resolver, std::string_view target, const Info& info) {
  if (info) {
    return info->is_harness_only() && info->status == home::Status::online;
  }
  // A row that is not bound names no harness that runs it: it may be one that kiv has yet to
  // start, advertised before its first run, and the far node tells whether it runs.
  const auto row = resolver.visible_instance(target);
  return row && row->harness_only && row->bound &&
         (row->status == peer::Status::active || row->status == peer::Status::dormant);
}

}  // namespace

std::optional<std::string> find_obstacle(const Home& home, const AttachRequest& request,
                                         const OwnerResolver& resolver,
                                         std::optional<hosting::SessionProbe>& probe) {
  const std::string& target = request.target;
  const std::string id = canonical_wire_id(target);
  if (id == protocol::engine_room_id) {
    if (auto closed = engine_room_closed(request)) return closed;
  }
  if (request.intent == AttachIntent::control) {
    if (auto controlled = controlled_elsewhere(home, target)) return controlled;
  }
  if (request.skip_probe) return std::nullopt;

  if (id == target) {
    if (auto connected = hosting::SessionProbe::connect(home)) probe = *std::move(connected);
  }
  const hosting::SessionTruth truth =
      probe ? probe->session_truth(id) : hosting::SessionTruth::absent;
  if (truth == hosting::SessionTruth::live) return std::nullopt;

  const Info info = local_record(home, target);
  if (auto down = not_running(request, truth, info)) return down;
  if (!is_harness_hosted(resolver, target, info)) return std::nullopt;
  return fmt::format(
      "Endpoint '{0}' is online but harness-hosted — kiv does not own its terminal, so there is no "
      "session to attach.\n"
      "  kiv send {0} <message>   still reaches it",
      target);
}

}  // namespace kiv::attach
