// Ringing: sending one message and waiting a while for the answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "core/home/home.h"
#include "core/mail/wire.h"

namespace kiv::mail {

struct RingRequest {
  EndpointId target;
  EndpointId ring_id;                      // Whom the message is from, and the answer goes to.
  std::optional<std::string_view> sender;  // The proven sender, for the access gate.
  std::string_view body;
  os::Duration timeout{};
  // Hands the prepared body to the target down the roads that a ring takes, and gives whether it
  // went into the target's spool. A failure means that nothing was sent.
  std::function<Result<bool>(std::string_view body)> post;
};

struct RingOutcome {
  enum class Kind {
    // The ring waited.
    replied,
    timed_out,
    queued_no_reply,
    // It sent, and left the answer to whoever holds the ring id.
    sent_to_own_listener,
    perch_exists,
    perch_empty_dir,
    // It sent nothing.
    refused,
    no_perch,
    empty,
  };

  Kind kind;
  Message reply;            // When replied.
  std::string_view reason;  // For perch_exists: what was found, such as "record" or "spool".
  bool spooled = false;     // For perch_exists and perch_empty_dir: the target was not listening.
};

// When the ring id has no perch, the ring makes one, waits there for the first message from anyone,
// and removes it. A failure means that nothing was sent.
Result<RingOutcome> ring(const Home& home, const RingRequest& request);

}  // namespace kiv::mail
