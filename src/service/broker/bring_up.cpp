#include "service/broker/bring_up.h"

#include <chrono>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/adapter/profiles.h"
#include "core/adapter/registry.h"
#include "core/home/perch.h"
#include "core/trust/engine_room.h"
#include "core/trust/gate_ledger.h"
#include "core/trust/home_subnet.h"
#include "core/trust/host_label.h"
#include "core/trust/subnet_store.h"
#include "core/trust/visibility.h"
#include "link/ipc/socket_names.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/totp.h"
#include "service/broker/broker.h"
#include "service/hosting/harness_launch.h"
#include "service/hosting/hosted_delivery.h"

namespace kiv::broker {
namespace {

namespace outcome = ipc::bring_up_outcome;
using Kind = trust::AttemptClass::Kind;

constexpr std::chrono::seconds ready_wait{30};
constexpr auto ready_poll = std::chrono::milliseconds(50);
constexpr std::chrono::seconds briefing_window{10};
constexpr auto briefing_poll = std::chrono::milliseconds(200);
constexpr std::string_view posture_hint =
    "read the grid with `kiv endpoint access` before changing anything";

std::uint64_t whole_seconds_up(std::uint64_t ms) { return (ms + 999) / 1000; }

SeatRefusal refuse(std::string decision, std::string detail) {
  os::report("ENGINE_ROOM_BRINGUP_REFUSED: {} — {}", decision, detail);
  return {std::move(decision), std::move(detail)};
}

bool adapter_registered(const Home& home, std::string_view name) {
  for (const adapter::RegisteredAdapter& registered : adapter::registered(home)) {
    if (registered.record.name == name) return true;
  }
  return false;
}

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

}  // namespace

std::optional<AdmittedAs> subnet_code_kind(const Home& home, std::string_view subnet,
                                           std::string_view code) {
  const trust::SubnetStore store = trust::SubnetStore::load(home);
  const trust::SubnetRecord* const record = store.find(subnet);
  if (!record || subnet.empty()) return std::nullopt;
  const std::uint64_t now_s = pairing::ceremony_now_secs();
  if (const auto seed = record->seed_bytes();
      seed && pairing::code_matches_window(*seed, code, now_s)) {
    return AdmittedAs::member;
  }
  if (const auto admin = record->admin_seed_bytes();
      admin && pairing::code_matches_window(*admin, code, now_s)) {
    return AdmittedAs::admin;
  }
  return std::nullopt;
}

Result<CodeJudgement> judge_subnet_code(const Home& home, trust::CodeGate gate,
                                        std::string_view subnet, std::string_view code) {
  const std::optional<AdmittedAs> kind = subnet_code_kind(home, subnet, code);
  const auto attempt = kind ? trust::CodeAttempt::right_code : trust::CodeAttempt::wrong_code;
  return CodeJudgement{KIV_TRY(trust::record_attempt(home, gate, os::now_ms(), attempt)), kind};
}

Result<AdmittedAs, SeatRefusal> evaluate_bringup(const Home& home, const Alarms& alarms,
                                                 const std::optional<std::string>& code) {
  const auto room = trust::EngineRoom::load(home);
  if (!room) {
    return fail(refuse("engine-room-unprovisioned",
                       "this node has no engine room, so there are no controls to take. The "
                       "engine-room ceremony is the only thing that creates one."));
  }
  if (!adapter_registered(home, room->adapter)) {
    return fail(refuse(
        "engine-room-no-adapter",
        fmt::format("the engine room's bound harness adapter ({}) is not registered here, so it "
                    "cannot host its own mind — re-run the engine-room ceremony or re-add that "
                    "adapter. No attempt was counted against the code limit.",
                    room->adapter)));
  }

  const std::string& subnet = room->home_subnet;
  std::optional<AdmittedAs> kind;
  trust::AttemptClass verdict;
  if (!code) {
    // Shown nothing, it is told to wait all the same, but nothing is written.
    verdict = trust::classify_attempt(trust::GateLedger::load(home, trust::CodeGate::bring_up),
                                      os::now_ms(), trust::CodeAttempt::no_code);
  } else {
    const auto recorded = judge_subnet_code(home, trust::CodeGate::bring_up, subnet, *code);
    if (!recorded) {
      os::report(
          "ENGINE_ROOM_GATE_LEDGER_UNWRITABLE: {} — refusing bring-up rather than serving an "
          "unbounded guess surface",
          recorded.error());
      return fail(refuse("engine-room-ledger-unwritable",
                         "the bring-up attempt ledger could not be written, and a limit that "
                         "cannot be recorded is not a limit — nothing was attached."));
    }
    verdict = recorded->verdict;
    kind = recorded->kind;
  }

  switch (verdict.kind) {
    case Kind::pass: return *kind;
    case Kind::wait:
      return fail(refuse("engine-room-throttled",
                         fmt::format("too many wrong bring-up codes — try again in {}s. This "
                                     "attempt was not counted against the limit.",
                                     whole_seconds_up(verdict.retry_in_ms))));
    case Kind::uncounted:
      return fail(
          refuse("engine-room-no-code",
                 fmt::format("bringing the engine room up needs a current member or admin code for "
                             "subnet {} (`kiv rc engine-room`, which will ask for one) — none was "
                             "presented. No attempt was counted against the code limit.",
                             subnet)));
    case Kind::fail: break;
  }
  if (verdict.repeated) alarms.bringup_brute_force(subnet, verdict.failures);
  return fail(refuse(
      "engine-room-code-refused",
      fmt::format("bringing the engine room up needs a current member or admin code for subnet {} "
                  "(`kiv rc engine-room --code <CODE>`); that was not one (attempt {}). Running "
                  "elevated is not an alternative.",
                  subnet, verdict.failures)));
}

Result<> dispatch_bring_up(Client& client, const ipc::BringUpReq& request) {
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
  const auto admitted = evaluate_bringup(home, broker.alarms(), request.code);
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

void present_engine_room_briefing(const Home& home) {
  const PerchName& id = trust::engine_room_endpoint();
  const os::Deadline deadline(briefing_window);
  while (!deadline.passed()) {
    if (hosting::is_kiv_hosted_no_relay(home, id)) {
      if (hosting::drain_spool_offering(home, id, hosting::InjectWhen::native).delivered == 0) {
        os::report(
            "ENGINE_ROOM_BRIEFING_UNPRESENTED:{}: the briefing could not be driven through the "
            "session's translation binary — this session opens WITHOUT its posture briefing. The "
            "row is RETAINED and pending, so it is still delivered at the session's first idle; {}",
            id, posture_hint);
      }
      return;
    }
    os::sleep_for(briefing_poll);
  }
  if (os::exists(trust::engine_room_perch(home).info_file())) {
    os::report(
        "ENGINE_ROOM_BRIEFING_UNPRESENTED:{}: the engine room's perch did not become a deliverable "
        "inject target within the bring-up window — this session opens WITHOUT its posture "
        "briefing. The row is RETAINED and pending, so it is still delivered at the session's "
        "first idle; {}",
        id, posture_hint);
  } else {
    os::report(
        "ENGINE_ROOM_BRIEFING_UNPRESENTED:{}: the engine room has NO perch record, so it is in no "
        "roster and no inject can reach it — this session opens WITHOUT its posture briefing and "
        "the retained row CANNOT be delivered by waiting. This is not a slow start: bring the room "
        "up again to create the perch, and if it recurs the bind is being refused (its reason is "
        "in the adapter's hook log); {}",
        id, posture_hint);
  }
}

}  // namespace kiv::broker
