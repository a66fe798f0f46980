// What a member keeps of strangers who try its subnets' codes: the limiter that paces their
// ceremonies, and the record of paused joins (identity/join-pauses.json) that `kiv subnet status`
// reads. The input is a script of four-byte steps, a guesser's moves against three subnets from
// twelve addresses while the clock runs, mostly forward:
//
//   byte 0: 0-1 begin a ceremony, 2 it fails, 3 it succeeds (each of a ceremony that runs), 4 a
//           file is read instead (the rest of the input, as JSON)
//   byte 1: the subnet   byte 2: the joiner's address   byte 3: seconds that pass (less 16)
//
// Whatever comes, one ceremony runs at a time for each subnet, none begins within a second of a
// failure (or of the clock going back past it), every failure pauses, a success forgets; and the
// record of the pauses reads back as written and says what it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "check.h"
#include "core/trust/join_pauses.h"
#include "link/pairing/rate_limiter.h"

using namespace kiv;

namespace {

// The record as the member saves it and status reads and shows it.
void check_record(const std::vector<trust::JoinPause>& pauses, std::uint64_t now) {
  trust::JoinPauses record;
  record.pauses = pauses;
  const std::string text = json::write(record);
  const auto again = json::read<trust::JoinPauses>(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->pauses == pauses);
  const auto current = record.current(now);
  std::size_t at = 0;
  for (const trust::JoinPause& pause : pauses) {
    if (pause.until_secs <= now) continue;
    FUZZ_CHECK(at < current.size() && current[at] == pause);
    ++at;
  }
  FUZZ_CHECK(at == current.size());
  for (const trust::JoinPause& pause : current) {
    const std::string line = trust::describe_pause(pause, now);
    FUZZ_CHECK(line.starts_with("joins paused until "));
    FUZZ_CHECK(line.find(fmt::format("(in {}s) after {} failed attempt", pause.until_secs - now,
                                     pause.failures)) != std::string::npos);
    for (const std::string& address : pause.from) {
      FUZZ_CHECK(line.find(address) != std::string::npos);
    }
  }
}

// Of one subnet, what the script has seen.
struct Seen {
  bool running = false;
  std::uint64_t began = 0;
  std::uint32_t failures = 0;
  std::uint64_t paused_until = 0;
  std::string joiner;       // Of the ceremony that runs.
  std::string last_failed;  // The joiner of the last that failed, where it was named.

  void fails(std::uint64_t now) {
    ++failures;
    running = false;
    paused_until = now + 1;  // A pause of a second at least.
    if (!joiner.empty()) last_failed = joiner;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  static const std::string subnets[] = {"home", "lab", "x"};
  pairing::PairingRateLimiter limiter;
  std::map<std::string, Seen> seen;
  std::uint64_t now = 1'800'000'000;

  for (std::size_t at = 0; at + 4 <= script.size(); at += 4) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(script[at + i]); };
    const std::string& subnet = subnets[byte(1) % 3];
    const std::string from = byte(2) % 13 == 12 ? "" : fmt::format("192.0.2.{}", byte(2) % 13);
    const int passed = byte(3) - 16;
    now = passed < 0 ? now - std::min<std::uint64_t>(now, -passed) : now + passed;
    Seen& it = seen[subnet];

    switch (byte(0) % 5) {
      case 0:
      case 1: {
        // A clock that has gone back past the failure starts the pause again from now.
        it.paused_until = std::min(it.paused_until, now + 1);
        const bool abandoned = it.running && now >= it.began + pairing::ceremony_limit_secs;
        const auto begun = limiter.begin(subnet, now, from);
        if (it.running && !abandoned) {
          FUZZ_CHECK(!begun && begun.error().kind == pairing::PairingDenial::Kind::busy);
          break;
        }
        if (abandoned) {
          it.fails(now);  // The one abandoned counts as failed.
        }
        if (it.paused_until > now) {
          FUZZ_CHECK(!begun && begun.error().kind == pairing::PairingDenial::Kind::rate_limited);
        }
        if (begun) {
          it.running = true;
          it.began = now;
          it.joiner = from;
        } else {
          // Only a subnet that failed is held back, and never for longer than the longest pause.
          FUZZ_CHECK(begun.error().kind == pairing::PairingDenial::Kind::rate_limited);
          FUZZ_CHECK(it.failures > 0);
          const std::uint64_t retry = begun.error().retry_after_secs;
          FUZZ_CHECK(retry > 0 && retry <= 3600);
        }
        break;
      }
      // The host records the end of its own ceremony alone.
      case 2:
        if (!it.running) break;
        it.fails(now);
        limiter.record_failure(subnet, now);
        break;
      case 3:
        if (!it.running) break;
        limiter.record_success(subnet);
        it = Seen{};
        break;
      case 4: {
        // A record that is not the member's own: read as status reads it.
        const auto read = json::read<trust::JoinPauses>(script.substr(at + 4));
        if (read) check_record(read->pauses, now);
        at = script.size();
        break;
      }
    }

    const auto pauses = limiter.paused();
    check_record(pauses, now);
    FUZZ_CHECK(std::ranges::is_sorted(pauses, {}, &trust::JoinPause::subnet));
    for (const trust::JoinPause& pause : pauses) {
      FUZZ_CHECK(pause.failures > 0);
      FUZZ_CHECK(pause.from.size() <= pairing::PairingRateLimiter::most_addresses);
      auto sorted = pause.from;
      std::ranges::sort(sorted);
      FUZZ_CHECK(std::ranges::adjacent_find(sorted) == sorted.end());
      FUZZ_CHECK(std::ranges::find(pause.from, std::string()) == pause.from.end());
    }
    // A success forgets the subnet; no failure of it is shown until the next, and the latest
    // joiner to fail is shown last.
    for (const auto& [name, state] : seen) {
      const auto shown = std::ranges::find(pauses, name, &trust::JoinPause::subnet);
      if (state.failures == 0) FUZZ_CHECK(shown == pauses.end());
      if (!state.last_failed.empty()) {
        FUZZ_CHECK(shown != pauses.end() && shown->from.back() == state.last_failed);
      }
    }
  }
  return 0;
}
