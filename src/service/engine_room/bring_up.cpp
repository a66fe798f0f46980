#include "service/engine_room/bring_up.h"

#include <chrono>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/adapter/profiles.h"
#include "core/adapter/registry.h"
#include "core/trust/engine_room.h"
#include "core/trust/home_subnet.h"
#include "core/trust/host_label.h"
#include "core/trust/visibility.h"
#include "link/ipc/socket_names.h"
#include "service/broker/broker.h"
#include "service/broker/engine_room_gate.h"
#include "service/hosting/harness_launch.h"

namespace kiv::engine_room {
namespace {

using broker::Admission;
using broker::Broker;
using broker::Client;
using broker::SessionRef;
namespace outcome = ipc::bring_up_outcome;

constexpr std::chrono::seconds ready_wait{30};
constexpr auto ready_poll = std::chrono::milliseconds(50);

void reply(Client& client, std::string outcome, std::string detail, std::uint64_t session_id = 0,
           std::optional<std::string> admit = std::nullopt) {
  client.reply(
      ipc::BroughtUpReply{std::move(outcome), std::move(detail), session_id, std::move(admit)});
}

// The perch must stand before the harness binds, or a node of several subnets refuses the bind.
void anchor_perch(const Home& home, const trust::EngineRoom& room) {
  const auto created = trust::create_anchored_skeleton(home,
                                                       {.id = trust::engine_room_endpoint(),
                                                        .adapter = room.adapter,
                                                        .home_subnet = room.home_subnet},
                                                       os::system_clock());
  if (!created) {
    os::report(
        "ENGINE_ROOM_PERCH_ANCHOR_FAILED:{}: {} — the bring-up continues, but the harness bind "
        "will refuse for want of an anchor on a multi-subnet node and this session will open "
        "WITHOUT its briefing",
        trust::engine_room_id, created.error());
  } else if (*created) {
    os::report(
        "ENGINE_ROOM_PERCH_ANCHORED:{}: skeleton created, home={} — the harness bind "
        "inherits this anchor",
        trust::engine_room_id, room.home_subnet);
  }
}

struct Launch {
  std::string socket;
  std::string adapter;
  std::string session_id;
  adapter::RegisteredAdapter harness;
  std::optional<std::string> node_label;
  Path cwd;
};

void launch(const Launch& launch) {
  std::optional<std::string> cwd = launch.cwd.string();
  if (const auto made = os::create_directories(launch.cwd); !made) {
    os::report("ER_CWD_PROVISION_FAIL:{}: {} ({}) — launching without the sequestered cwd",
               trust::engine_room_id, launch.cwd, made.error());
    cwd.reset();
  }
  const hosting::HarnessLaunch request{.endpoint = trust::engine_room_endpoint(),
                                       .adapter = launch.adapter,
                                       .session_id = launch.session_id,
                                       .manifest = launch.harness.manifest,
                                       .cwd = cwd,
                                       .adapter_dir = Path(launch.harness.record.source_dir),
                                       .node_label = launch.node_label};
  if (const auto spawned = hosting::launch_harness_brokered_in(launch.socket, request); !spawned) {
    os::report("ENGINE_ROOM_SPAWN_FAIL:{}: {}", trust::engine_room_id, spawned.error());
  }
}

SessionRef wait_for_room(Broker& broker) {
  const os::Deadline deadline(ready_wait);
  for (;;) {
    if (SessionRef session = broker.sessions().session_for_endpoint(trust::engine_room_id)) {
      return session;
    }
    if (deadline.passed()) return nullptr;
    os::sleep_for(ready_poll);
  }
}

Result<> answer_bring_up(Client& client, const ipc::BringUpReq& request) {
  Broker& broker = client.broker();
  const Home& home = broker.home();
  if (request.endpoint != trust::engine_room_id) {
    reply(client, outcome::refused,
          fmt::format("bring-up is the engine room's entrance and nothing else's — '{}' is "
                      "brought up with `kiv go`.",
                      request.endpoint));
    return {};
  }
  if (const SessionRef live = broker.sessions().session_for_endpoint(trust::engine_room_id)) {
    reply(client, outcome::already_live,
          "the engine room is already up on this node; attaching to it.", live->id);
    return {};
  }
  const auto admitted = broker::evaluate_bringup(home, broker.alarms(), request.code);
  if (!admitted) {
    reply(client, outcome::refused, admitted.error().text);
    return {};
  }

  const auto room = trust::EngineRoom::load(home);
  if (!room) {
    reply(client, outcome::refused,
          "the engine-room record vanished between the gate and the spawn — nothing was started.");
    return {};
  }
  auto harness = adapter::resolve_option(home, room->adapter);
  if (!harness || harness->manifest.adapter.kind == adapter::AdapterKind::shell) {
    reply(client, outcome::refused,
          fmt::format("the engine room's bound adapter ({}) is not a registered harness adapter "
                      "here, so it cannot host its own mind — re-run the engine-room ceremony.",
                      room->adapter));
    return {};
  }

  Launch order{.socket = ipc::broker_socket_name(home),
               .adapter = room->adapter,
               .session_id = hosting::mint_session_id(),
               .harness = *std::move(harness),
               .node_label = trust::node_fill_label(std::nullopt),
               .cwd = home.engine_room_cwd()};
  broker.bring_ups().note_bringup_in_flight(std::string(trust::engine_room_id));
  if (!room->home_subnet.empty()) anchor_perch(home, *room);
  os::report("ER_BRINGUP_WAIT_START:{} adapter={} ready_wait_s={}", trust::engine_room_id,
             room->adapter, ready_wait.count());

  const std::string session_id = order.session_id;
  const os::Instant began = broker.clock().instant();
  if (const auto started =
          os::start_detached("er-bring-up", [order = std::move(order)] { launch(order); });
      !started) {
    os::report("ENGINE_ROOM_SPAWN_FAIL:{}: {}", trust::engine_room_id, started.error());
  }

  const SessionRef session = wait_for_room(broker);
  if (!session) {
    os::report("ER_BRINGUP_WAIT_EXPIRED:{} adapter={} waited_ms={} — no session row appeared",
               trust::engine_room_id, room->adapter, os::to_ms(broker.clock().instant() - began));
    reply(client, outcome::refused,
          fmt::format("the code was accepted, but the engine room's harness ({}) did not come up "
                      "within {}s — nothing is attached. Check that adapter.",
                      room->adapter, ready_wait.count()));
    return {};
  }
  std::string ticket = broker.bring_ups().mint_bringup_admit(
      session->id, Admission{.role = *admitted, .harness_session_id = session_id});
  os::report(
      "ENGINE_ROOM_BROUGHT_UP:{} session={} adapter={} (gate admitted; one admit ticket minted, "
      "good for {}s)",
      trust::engine_room_id, session->id, room->adapter, ready_wait.count());
  reply(client, outcome::admitted, "the engine room is up.", session->id, std::move(ticket));
  return {};
}

}  // namespace

void add_bring_up_kind(broker::KindTable& kinds) { kinds.on<ipc::BringUpReq>(answer_bring_up); }

}  // namespace kiv::engine_room
