// The daemon's digest hub: the latest projection of every endpoint anybody asked about, a version
// that counts its changes, and the subscribers to whom each change goes as a delta. It projects
// only when asked, on the digest socket: a snapshot, a subscription, or a reprojection, which is
// what `kiv api digest-entry` sends after each entry. Nothing of it outlives the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/os/channel.h"
#include "base/os/socket.h"
#include "core/home/home.h"
#include "link/ipc/frame.h"
#include "service/digest/model.h"

namespace kiv::digest {

inline constexpr std::string_view snapshot_kind = "digest_snapshot";
inline constexpr std::string_view subscribe_kind = "digest_subscribe";
inline constexpr std::string_view reproject_kind = "digest_reproject";
inline constexpr std::string_view result_kind = "digest_result";
inline constexpr std::string_view delta_kind = "digest_delta";

// Unbounded: publishing never waits on a subscriber. Whoever stops reading closes it.
using UpdateChannel = os::Channel<DigestUpdate>;

class DigestHub {
 public:
  struct Standing {
    std::vector<Turn> turns;
    std::uint64_t version = 0;
  };

  // Stores the turns. When they differ from those stored, the version goes up by one and every
  // subscriber is sent the turns from the first that changed; a closed channel is dropped.
  Standing project_and_publish(const EndpointId& id, std::vector<Turn> turns);

  // Gives the turns and version that the channel's first update will follow.
  Standing subscribe(const EndpointId& id, std::shared_ptr<UpdateChannel> channel);

 private:
  struct EndpointState {
    std::vector<Turn> turns;
    std::vector<std::shared_ptr<UpdateChannel>> subscribers;
    std::uint64_t version = 0;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, EndpointState> endpoints_;
};

std::shared_ptr<UpdateChannel> make_update_channel();

ipc::Frame delta_frame(const DigestUpdate& update);

// Serves one connection until it ends. A request that does not read ends it without a reply.
Result<> handle_conn(const Home& home, DigestHub& hub, os::Socket socket);

// Binds the digest socket and serves it on threads of its own for the rest of the process. An
// accept that fails is reported and waited out.
Result<> start_digest_hub(const Home& home);

}  // namespace kiv::digest
