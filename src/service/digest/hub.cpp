#include "service/digest/hub.h"

#include <limits>
#include <utility>

#include "base/os/output.h"
#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "link/ipc/accept_loop.h"
#include "link/ipc/frame_stream.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/digest/endpoint_digest.h"

namespace kiv::digest {
namespace {

DigestHub::Standing project_and_store(const Home& home, DigestHub& hub, const DigestReq& request) {
  return hub.project_and_publish(request.id,
                                 project_endpoint_digest(home, request.id, request.over));
}

// The whole digest first, when its version is the one asked for or later; then each change.
Result<> run_subscription(const Home& home, DigestHub& hub, ipc::FrameStream& stream,
                          const DigestReq& request) {
  project_and_store(home, hub, request);
  const auto channel = make_update_channel();
  DigestHub::Standing standing = hub.subscribe(request.id, channel);
  // The hub drops the channel at its next publish once this side has gone.
  const auto forward = [&](const DigestUpdate& update) -> Result<> {
    const auto written = stream.write_frame(delta_frame(update));
    if (!written) channel->close();
    return written;
  };
  if (standing.version >= request.from_version) {
    KIV_TRY(forward({standing.version, 0, std::move(standing.turns)}));
  }
  while (auto update = channel->receive()) {
    if (update->version <= request.from_version) continue;
    if (!forward(*update)) return {};
  }
  return {};
}

Result<> serve_requests(const Home& home, DigestHub& hub, ipc::FrameStream& stream) {
  while (true) {
    auto frame = stream.read_frame();
    if (!frame) return {};
    const std::string_view kind = frame->kind;
    if (kind != snapshot_kind && kind != subscribe_kind && kind != reproject_kind) continue;
    const DigestReq request = KIV_TRY(frame->take<DigestReq>());
    if (kind == subscribe_kind) return run_subscription(home, hub, stream, request);
    DigestHub::Standing standing = project_and_store(home, hub, request);
    if (kind == reproject_kind) continue;
    DigestResult result{.version = standing.version};
    if (standing.version > 0 || !standing.turns.empty()) {
      result.digest = Digest{std::move(standing.turns)};
    }
    KIV_TRY(stream.write_frame(ipc::Frame(result_kind, result)));
  }
}

}  // namespace

DigestHub::Standing DigestHub::project_and_publish(const EndpointId& id, std::vector<Turn> turns) {
  const std::lock_guard lock(mutex_);
  EndpointState& state = endpoints_[id.str()];
  if (turns == state.turns) return {state.turns, state.version};
  const std::size_t from = common_prefix_len(state.turns, turns);
  ++state.version;
  DigestUpdate update{
      state.version, from, {turns.begin() + static_cast<std::ptrdiff_t>(from), turns.end()}};
  state.turns = std::move(turns);
  std::erase_if(state.subscribers, [&](const std::shared_ptr<UpdateChannel>& channel) {
    return channel->offer(update) == os::Sent::closed;
  });
  return {state.turns, state.version};
}

DigestHub::Standing DigestHub::subscribe(const EndpointId& id,
                                         std::shared_ptr<UpdateChannel> channel) {
  const std::lock_guard lock(mutex_);
  EndpointState& state = endpoints_[id.str()];
  state.subscribers.push_back(std::move(channel));
  return {state.turns, state.version};
}

std::shared_ptr<UpdateChannel> make_update_channel() {
  return std::make_shared<UpdateChannel>(std::numeric_limits<std::size_t>::max());
}

ipc::Frame delta_frame(const DigestUpdate& update) { return ipc::Frame(delta_kind, update); }

Result<> handle_conn(const Home& home, DigestHub& hub, os::Socket socket) {
  ipc::FrameStream stream(std::move(socket));
  KIV_TRY(ipc::recv_hello(stream, ipc::Role::brain));
  return serve_requests(home, hub, stream);
}

Result<> start_digest_hub(const Home& home) {
  os::Listener listener = KIV_TRY(os::Listener::bind_abstract(ipc::digest_socket_name(home)));
  const auto hub = std::make_shared<DigestHub>();
  return ipc::accept_for_good(std::move(listener), "digest-conn", [home, hub](os::Socket socket) {
    std::ignore = handle_conn(home, *hub, std::move(socket));
  });
}

}  // namespace kiv::digest
