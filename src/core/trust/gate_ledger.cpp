/*
 * Counts wrong codes in one file for each gate and turns the count into a wait. `classify_attempt`
 * is the pure decision, from a ledger, a time and an attempt; `record_attempt` wraps it in lock,
 * load and save. The time comes from the caller, and it is also what gets stored as the last
 * failure.
 */
#include "core/trust/gate_ledger.h"

#include <algorithm>
#include <utility>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/clock.h"

namespace kiv::trust {
namespace {

using Kind = AttemptClass::Kind;

constexpr std::uint64_t first_backoff_ms = 1000;
constexpr std::uint64_t longest_backoff_ms = 3'600'000;
constexpr std::uint32_t repeated_from = 4;

json::Store ledger_store(const Home& home, CodeGate gate) {
  return {.path = gate_ledger_file(home, gate), .lenient = true};
}

}  // namespace

std::uint64_t wrong_code_backoff_ms(std::uint32_t failures) {
  if (failures == 0) return 0;
  // One failure gives 1000 ms, four give 8000, and twelve give 2,048,000; the thirteenth would
  // give 4,096,000 and is cut to the hour. The shift stops at 32 because shifting by 64 or more is
  // undefined, while 1000 shifted by 32 still fits and is far above the limit.
  return std::min(first_backoff_ms << std::min(failures - 1, 32U), longest_backoff_ms);
}

Path gate_ledger_file(const Home& home, CodeGate gate) {
  switch (gate) {
    case CodeGate::bring_up: return home.trust_dir() / "engine-room-gate.json";
    case CodeGate::empower: return home.trust_dir() / "engine-room-empower-gate.json";
    case CodeGate::seal_ceremony: return home.seal_ceremony_gate_file();
  }
  // A new gate needs a case above, as reaching this line is undefined behavior.
  std::unreachable();
}

GateLedger GateLedger::load(const Home& home, CodeGate gate) {
  return json::load_store<GateLedger>(ledger_store(home, gate)).value();
}

const json::Shape<GateLedger>& shape_of(json::For<GateLedger>) {
  static const json::Shape<GateLedger> shape{
      json::defaulted("failures", &GateLedger::failures),
      json::defaulted("last_failure_ms", &GateLedger::last_failure_ms),
  };
  return shape;
}

AttemptClass classify_attempt(const GateLedger& ledger, std::uint64_t now_ms, CodeAttempt attempt) {
  const std::uint64_t elapsed_ms = os::age_ms(ledger.last_failure_ms, now_ms);
  // Comes before any look at the code, so a right one shown too early has to wait as well. After
  // three failures the wait is 4000 ms: at 1500 the answer is to retry in 2500, and at 4000 the
  // attempt is judged.
  if (const std::uint64_t wait_ms = wrong_code_backoff_ms(ledger.failures); elapsed_ms < wait_ms) {
    return {.kind = Kind::wait, .retry_in_ms = wait_ms - elapsed_ms};
  }
  if (attempt == CodeAttempt::right_code) return {.kind = Kind::pass};
  if (attempt == CodeAttempt::no_code) return {.kind = Kind::uncounted};

  // Sticks at the largest count, since wrapping to 0 would lift the wait.
  const std::uint32_t failures = ledger.failures == UINT32_MAX ? UINT32_MAX : ledger.failures + 1;
  return {.kind = Kind::fail,
          .failures = failures,
          .backoff_ms = wrong_code_backoff_ms(failures),
          .repeated = failures >= repeated_from};
}

Result<AttemptClass> record_attempt(const Home& home, CodeGate gate, std::uint64_t now_ms,
                                    CodeAttempt attempt) {
  const json::Store store = ledger_store(home, gate);
  // Taken before the load and held past the save; otherwise two wrong codes at once could both
  // read the same count and be counted as one.
  const os::FileLock lock = KIV_TRY(json::lock_store(store));
  GateLedger ledger = GateLedger::load(home, gate);
  const AttemptClass verdict = classify_attempt(ledger, now_ms, attempt);
  // `wait` and `uncounted` leave the ledger as it was, so trying too early does not lengthen the
  // wait.
  if (verdict.kind == Kind::pass) ledger = {};
  if (verdict.kind == Kind::fail) ledger = {verdict.failures, now_ms};
  // Written even when unchanged: a gate that cannot count wrong codes must not pass a right one.
  KIV_TRY(json::save_store(store, ledger));
  return verdict;
}

}  // namespace kiv::trust
