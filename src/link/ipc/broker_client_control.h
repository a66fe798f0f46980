// The broker client's calls about the daemon itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/os/clock.h"
#include "base/text/result.h"
#include "link/ipc/control_messages.h"

namespace kiv::ipc {

class BrokerClient;

// These are calls of a BrokerClient, the one class made of it.
class BrokerControlCalls {
 public:
  // Has no deadline.
  Result<> adapter_apply(const AdapterApplyReq& request);
  // Whether it is honored.
  Result<bool> request_brain_restart();
  // These give none, or false, when the broker is too old to know them.
  Result<std::optional<BrokerImageReply>> broker_image();
  Result<std::optional<BrokerImageReply>> broker_image_version_until(os::Deadline deadline);
  Result<std::optional<std::string>> coordinator_image_version();
  Result<bool> announce_coordinator_image(std::uint64_t generation);  // Has no deadline.
  Result<std::optional<StallEvictsReply>> stall_evicts();

 private:
  friend class BrokerClient;
  BrokerControlCalls() = default;

  BrokerClient& client();
};

}  // namespace kiv::ipc
