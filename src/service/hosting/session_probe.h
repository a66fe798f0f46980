// Asks the broker whether an endpoint has a session. It never starts the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/home/home.h"
#include "link/ipc/broker_client.h"

namespace kiv::hosting {

enum class SessionTruth {
  live,
  zombie,  // Still listed, but its agent is gone.
  absent,  // Or the list cannot be read.
};

// A connection to the broker whose calls wait at most 10 seconds.
class SessionProbe {
 public:
  // Fails with "broker connect: …".
  static Result<SessionProbe> connect(const Home& home);

  // The endpoint's first session, if it has one, as the broker lists it now.
  Result<std::optional<ipc::SessionInfo>> resolve_session(std::string_view id);
  // The same, as it was last listed by this probe: an opening asks the broker once.
  Result<std::optional<ipc::SessionInfo>> known_session(std::string_view id);
  // The first, and none when the list cannot be read.
  std::optional<ipc::SessionInfo> session_for(std::string_view id);
  SessionTruth session_truth(std::string_view id);

  ipc::BrokerClient& broker() { return broker_; }

 private:
  explicit SessionProbe(ipc::BrokerClient broker) : broker_(std::move(broker)) {}

  ipc::BrokerClient broker_;
  struct Known {
    std::string id;
    std::optional<ipc::SessionInfo> session;
  };
  std::optional<Known> known_;
};

// Over a connection of its own. A broker that cannot be reached has no sessions.
SessionTruth session_truth(const Home& home, std::string_view id);

}  // namespace kiv::hosting
