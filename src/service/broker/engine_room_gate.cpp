/*
 * Decides whether a code admits someone to the engine room, and drives the room's waiting briefing
 * into its session. A bring-up is checked in order: the room must exist, its adapter must be
 * registered, and only then is the code matched against the home subnet's seeds and put to the
 * attempt ledger, whose verdict settles the answer. A ledger that cannot be written refuses as
 * well. The briefing side shares no state with this: it polls until the session can take input,
 * tries once, and gives up when its window has passed.
 */
#include "service/broker/engine_room_gate.h"

#include <chrono>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/adapter/registry.h"
#include "core/home/perch.h"
#include "core/trust/engine_room.h"
#include "core/trust/gate_ledger.h"
#include "core/trust/subnet_store.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/totp.h"
#include "service/hosting/hosted_delivery.h"

namespace kiv::broker {
namespace {

using Kind = trust::AttemptClass::Kind;

constexpr std::chrono::seconds briefing_window{10};
// Within the ten-second window this allows about fifty looks at the session.
constexpr auto briefing_poll = std::chrono::milliseconds(200);
constexpr std::string_view posture_hint =
    "read the grid with `kiv endpoint access` before changing anything";

// Rounds up, so that a refusal does not say 0s while some wait remains: 1 ms gives 1, 1000 ms
// gives 1 and 1001 ms gives 2.
std::uint64_t whole_seconds_up(std::uint64_t ms) { return (ms + 999) / 1000; }

// The line is logged before the strings are moved into the result; the other way round it would
// print what the moves left behind.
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

}  // namespace

std::optional<AdmittedAs> subnet_code_kind(const Home& home, std::string_view subnet,
                                           std::string_view code) {
  const trust::SubnetStore store = trust::SubnetStore::load(home);
  const trust::SubnetRecord* const record = store.find(subnet);
  // An empty subnet name matches no code, so a room without a home subnet admits nobody by code.
  if (!record || subnet.empty()) return std::nullopt;
  // One reading of the clock serves both seeds, so that the time window cannot change between the
  // two checks.
  const std::uint64_t now_s = pairing::ceremony_now_secs();
  // The member seed is tried first: a code that matched both would admit as a member, the role
  // that brings no empowerment.
  if (const auto seed = record->seed_bytes();
      seed && pairing::code_matches_window(*seed, code, now_s)) {
    return AdmittedAs::member;
  }
  if (const auto admin = record->admin_seed_bytes();
      admin && pairing::code_matches_window(*admin, code, now_s)) {
    return AdmittedAs::admin;
  }
  // An unknown subnet, a missing seed and a plain mismatch all end as none, and judge_subnet_code
  // counts each of them as a wrong code.
  return std::nullopt;
}

Result<CodeJudgement> judge_subnet_code(const Home& home, trust::CodeGate gate,
                                        std::string_view subnet, std::string_view code) {
  const std::optional<AdmittedAs> kind = subnet_code_kind(home, subnet, code);
  const auto attempt = kind ? trust::CodeAttempt::right_code : trust::CodeAttempt::wrong_code;
  // A ledger failure returns from here in place of a judgement, so a matching kind does not reach
  // the caller uncounted. The caller must go by the verdict; the kind only tells which role a pass
  // gives.
  return CodeJudgement{KIV_TRY(trust::record_attempt(home, gate, os::now_ms(), attempt)), kind};
}

Result<AdmittedAs, SeatRefusal> evaluate_bringup(const Home& home, const Alarms& alarms,
                                                 const std::optional<std::string>& code) {
  // This check and the adapter's come before the ledger is touched, so neither refusal counts as
  // an attempt.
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
  // Stays empty unless a code was shown and matched one of the seeds.
  std::optional<AdmittedAs> kind;
  trust::AttemptClass verdict;
  if (!code) {
    // Shown nothing, it is told to wait all the same, but nothing is written.
    verdict = trust::classify_attempt(trust::GateLedger::load(home, trust::CodeGate::bring_up),
                                      os::now_ms(), trust::CodeAttempt::no_code);
  } else {
    // From here the attempt is in the ledger, whatever the answer turns out to be.
    const auto recorded = judge_subnet_code(home, trust::CodeGate::bring_up, subnet, *code);
    if (!recorded) {
      os::report(
          "ENGINE_ROOM_GATE_LEDGER_UNWRITABLE: {} — refusing bring-up rather than serving an "
          "unbounded guess surface",
          recorded.error());
      // Refuses even when the code was right: letting it in would leave the limit without effect
      // for as long as the ledger cannot be written.
      return fail(refuse("engine-room-ledger-unwritable",
                         "the bring-up attempt ledger could not be written, and a limit that "
                         "cannot be recorded is not a limit — nothing was attached."));
    }
    verdict = recorded->verdict;
    kind = recorded->kind;
  }

  switch (verdict.kind) {
    // Reading the kind relies on the ledger passing nothing but a right code, the one case in
    // which judge_subnet_code sets it.
    case Kind::pass: return *kind;
    case Kind::wait:
      return fail(refuse("engine-room-throttled",
                         fmt::format("too many wrong bring-up codes — try again in {}s. This "
                                     "attempt was not counted against the limit.",
                                     whole_seconds_up(verdict.retry_in_ms))));
    // The answer to a request without a code when no wait is in force; the text tells the client
    // how to present one.
    case Kind::uncounted:
      return fail(
          refuse("engine-room-no-code",
                 fmt::format("bringing the engine room up needs a current member or admin code for "
                             "subnet {} (`kiv rc engine-room`, which will ask for one) — none was "
                             "presented. No attempt was counted against the code limit.",
                             subnet)));
    // Leaves the switch rather than returning, because a wrong code may also have to raise the
    // alarm below.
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

void present_engine_room_briefing(const Home& home) {
  const PerchName& id = trust::engine_room_endpoint();
  const os::Deadline deadline(briefing_window);
  // The perch may become hosted some time after the controls were taken, so a miss is looked at
  // again until the deadline.
  while (!deadline.passed()) {
    if (hosting::is_kiv_hosted_no_relay(home, id)) {
      // Native input is taken while the session is active, so the briefing need not wait for the
      // first idle.
      if (hosting::drain_spool_offering(home, id, hosting::InjectWhen::native).delivered == 0) {
        os::report(
            "ENGINE_ROOM_BRIEFING_UNPRESENTED:{}: the briefing could not be driven through the "
            "session's translation binary — this session opens WITHOUT its posture briefing. The "
            "row is RETAINED and pending, so it is still delivered at the session's first idle; {}",
            id, posture_hint);
      }
      // One try is all it gets, delivered or not: a row that was not typed stays pending in the
      // spool.
      return;
    }
    os::sleep_for(briefing_poll);
  }
  // The window has passed. The perch's info file tells a session that is merely slow, whose row
  // can still arrive later, from a room without a perch, which no waiting will help.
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
