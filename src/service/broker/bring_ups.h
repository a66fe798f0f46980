// What links a bring-up, which has checked a code, to the session that it starts and the attach
// that follows it. Both records lapse after thirty seconds.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/os/clock.h"

namespace kiv::broker {

enum class AdmittedAs { member, admin };

struct Admission {
  AdmittedAs role = AdmittedAs::member;
  // Of the harness that a bring-up started, which may not have bound yet. None for a plain code.
  std::optional<std::string> harness_session_id;
};

// For any number of threads.
class BringUps {
 public:
  explicit BringUps(const os::Clock& clock) : clock_(clock) {}

  void note_bringup_in_flight(const std::string& endpoint);
  // Its session is there.
  void note_arrived(const std::string& endpoint);
  std::vector<std::string> in_flight() const;

  // A ticket, which stands in for a code in one subscribe to that session.
  std::string mint_bringup_admit(std::uint64_t session_id, Admission admission);
  // Uses the ticket up, even when it does not admit to this session.
  std::optional<Admission> redeem(const std::string& ticket, std::uint64_t session_id);

 private:
  struct Admit {
    os::Instant expires;
    std::uint64_t session_id = 0;
    Admission admission;
  };

  const os::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, os::Instant> in_flight_;
  std::map<std::string, Admit> admits_;
};

}  // namespace kiv::broker
