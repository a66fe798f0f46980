// Which endpoints have a session in the broker.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/home/home.h"
#include "link/ipc/broker_client.h"

namespace kiv::live {

// The endpoints that have a session, or whose session the broker is building.
using Census = std::set<std::string, std::less<>>;

// Keeps its connection until a query fails on it. Opening and losing one are logged.
class SessionPoll {
 public:
  explicit SessionPoll(const Home& home);

  // None when the broker cannot be asked, which says nothing of its sessions.
  std::optional<Census> query();

 private:
  bool connect();

  std::string socket_name_;
  std::optional<ipc::BrokerClient> broker_;
  bool had_query_error_ = false;
};

}  // namespace kiv::live
