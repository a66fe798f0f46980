// Keeps this node findable by the names of the subnets that it serves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "core/home/home.h"
#include "link/transport/endpoint.h"

namespace kiv::nethost {

// One rendezvous listener for each served subnet and step, each on its own thread.
class MeetRotation {
 public:
  // The listeners hand out the address of `endpoint`, which was bound with `options` and must
  // outlive the rotation.
  MeetRotation(Home home, const transport::NetEndpoint& endpoint, transport::BindOptions options);
  ~MeetRotation();

  // From now on it advances by itself, whenever the ceremony clock begins a step.
  Result<> spawn();
  // Opens listeners for this step, keeps those of the last call and closes the older ones.
  void advance(std::uint64_t step);

 private:
  class Listener;
  using Listeners = std::vector<std::unique_ptr<Listener>>;

  void rotate_until_stopped();

  const Home home_;
  const transport::NetEndpoint& endpoint_;
  const transport::BindOptions options_;
  Listeners current_;
  Listeners previous_;
  os::StopFlag stop_;
  os::Thread thread_;
};

}  // namespace kiv::nethost
