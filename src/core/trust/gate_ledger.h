// Slows the guessing of short codes. Each wrong code doubles the wait before the next is looked at,
// from a second up to an hour, and only a right code resets it.
#pragma once

#include <cstdint>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::trust {

// The wait after that many wrong codes in a row.
std::uint64_t wrong_code_backoff_ms(std::uint32_t failures);

// Each keeps a ledger of its own.
enum class CodeGate { bring_up, empower, seal_ceremony };
Path gate_ledger_file(const Home& home, CodeGate gate);

struct GateLedger {
  std::uint32_t failures = 0;  // Wrong codes since the last right one.
  std::uint64_t last_failure_ms = 0;

  // A file that is absent or damaged holds no failures.
  static GateLedger load(const Home& home, CodeGate gate);

  bool operator==(const GateLedger&) const = default;
};

const json::Shape<GateLedger>& shape_of(json::For<GateLedger>);

enum class CodeAttempt { wrong_code, right_code, no_code };

struct AttemptClass {
  enum class Kind {
    pass,
    fail,       // The code was wrong, and is counted.
    wait,       // Too early: whatever was shown is neither judged nor counted.
    uncounted,  // No code was shown.
  };

  Kind kind = Kind::uncounted;
  // Of `fail`.
  std::uint32_t failures = 0;
  std::uint64_t backoff_ms = 0;
  bool repeated = false;  // Often enough to raise an alert.
  // Of `wait`.
  std::uint64_t retry_in_ms = 0;

  bool operator==(const AttemptClass&) const = default;
};

AttemptClass classify_attempt(const GateLedger& ledger, std::uint64_t now_ms, CodeAttempt attempt);

// Classifies the attempt and writes the ledger, under its lock, so that guesses made at once are
// judged one after the other. When this fails the gate must refuse, whatever the code.
Result<AttemptClass> record_attempt(const Home& home, CodeGate gate, std::uint64_t now_ms,
                                    CodeAttempt attempt);

}  // namespace kiv::trust
