// The time that codes and rendezvous steps are read from: the system's, corrected by a time
// server, so that a machine whose clock is a minute off can still pair. The system's clock is never
// changed.
//
// KIV_NTP_SERVER names one server as "host:port" in place of the public ones, or is "off".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"

namespace kiv::pairing {

struct OffsetState {
  std::int64_t offset_secs = 0;  // The server's time less the system's; 0 unless corrected.
  bool corrected = true;

  bool operator==(const OffsetState&) const = default;
};

// Safe from any thread. A reading asks the servers when it is the first in 15 minutes, or the first
// since the system's clock jumped. It then waits, and other readers with it, for the resolver and
// for up to 1.5 seconds per silent address: read it only where a thread may block.
class CeremonyClock {
 public:
  explicit CeremonyClock(const os::Clock& system) : system_(system) {}

  std::uint64_t now_secs();
  OffsetState offset_state();

  // While it is off no server is asked. It starts on.
  void set_enabled(bool on) { enabled_ = on; }
  // The next reading asks again.
  void force_refresh();
  // Why no server is asked, or empty when one would be.
  std::string_view why_unasked() const;

 private:
  struct Stamp {
    os::Instant mono;
    std::uint64_t wall_ms = 0;
  };

  bool is_fresh(const Stamp& now) const;
  std::optional<std::int64_t> measure_offset() const;

  const os::Clock& system_;
  std::atomic<bool> enabled_ = true;
  std::mutex mutex_;
  std::optional<Stamp> fetched_;
  OffsetState state_;
};

// The process's own, and its readings for short.
CeremonyClock& ceremony_clock();
inline std::uint64_t ceremony_now_secs() { return ceremony_clock().now_secs(); }
inline OffsetState ceremony_offset_state() { return ceremony_clock().offset_state(); }
// For a trace: "TOTP step 59, offset +0s, NTP-corrected".
std::string describe_ceremony_clock();

}  // namespace kiv::pairing
