// Keeps this node findable by the subnets that it serves: by their names on the local network, and
// by their codes through the wide-area lookup where the node has one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "core/home/home.h"
#include "link/pairing/rendezvous.h"
#include "link/transport/endpoint.h"

namespace kiv::nethost {

// How long from `now_secs` until a step after `step` begins: none once one has, and never more
// than a step, should the clock have gone back.
std::uint64_t secs_until_after(std::uint64_t step, std::uint64_t now_secs);

// Rendezvous listeners for each served subnet and step, each on its own thread.
class MeetRotation {
 public:
  // The listeners hand out the address of `endpoint`, which was bound with `options` and must
  // outlive the rotation.
  MeetRotation(Home home, const transport::NetEndpoint& endpoint, transport::BindOptions options);
  ~MeetRotation();

  // From now on it advances by itself, whenever the ceremony clock begins a step, and opens the
  // listeners of a subnet that is made or joined, or whose seed changes, at once.
  Result<> spawn();
  // Opens listeners for this step, keeps those of the last call and closes the older ones.
  void advance(std::uint64_t step);
  // Opens those of the step that it lacks, for subnets and codes that came since it advanced.
  void catch_up(std::uint64_t step);

 private:
  class Listener;
  struct Listening {
    pairing::RendezvousToken token;
    std::unique_ptr<Listener> listener;
  };
  using Listeners = std::vector<Listening>;

  struct Wanted {
    SubnetName subnet;
    pairing::RendezvousToken token;
    bool wide_area = false;  // Published through the lookup; else answered on the local network.
  };
  std::vector<Wanted> wanted_at(std::uint64_t step);
  // Slow to derive, so each is derived once.
  Result<pairing::RendezvousToken> coded_token(const SubnetName& subnet, std::uint64_t step,
                                               const std::string& code);
  void open_missing(std::uint64_t step);
  void rotate_until_stopped();

  const Home home_;
  const transport::NetEndpoint& endpoint_;
  const transport::BindOptions options_;
  Listeners current_;
  Listeners previous_;
  std::map<std::tuple<std::string, std::uint64_t, std::string>, pairing::RendezvousToken> coded_;
  os::StopFlag stop_;
  os::Thread thread_;
};

}  // namespace kiv::nethost
