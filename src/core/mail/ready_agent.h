// An endpoint that a process brings up by itself, with no daemon and no adapter.
#pragma once

#include <optional>
#include <string_view>

#include "core/mail/relay.h"

namespace kiv::mail {

// Online for as long as it lives. Its record and its spool stay afterwards.
class ReadyAgent {
 public:
  // Makes the perch, or takes it over, and listens. The subnet is the home of a new endpoint.
  // Nothing is claimed from the spool until the relay is run.
  static Result<ReadyAgent> start_homed(const Home& home, const EndpointId& id,
                                        std::optional<std::string_view> home_subnet);

  ReadyAgent(ReadyAgent&& other) noexcept;
  ReadyAgent& operator=(ReadyAgent&&) = delete;
  ~ReadyAgent();

  const Relay& relay() const { return relay_; }

  // False once another process has taken the endpoint down (`kiv endpoint stop`, shutdown, purge)
  // and so removed its ready marker. From then on the marker is no longer this agent's to remove.
  bool still_ready();

 private:
  ReadyAgent(Path ready_marker, Relay relay);

  Path ready_marker_;  // Empty once moved from.
  Relay relay_;
};

}  // namespace kiv::mail
