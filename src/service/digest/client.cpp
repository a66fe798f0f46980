/*
 * Asks the digest hub over its local socket, with a connection of its own for each call. All three
 * calls send one request frame through ask and differ in what they read back: one reply, updates
 * until the stream ends, or nothing.
 */
#include "service/digest/client.h"

#include "link/ipc/frame_stream.h"
#include "link/ipc/handshake.h"
#include "service/digest/hub.h"

namespace kiv::digest {
namespace {

// Hands back the open stream, since the answer comes on the connection that carried the request.
Result<ipc::FrameStream> ask(std::string_view socket_name, std::string_view kind,
                             const DigestReq& request) {
  ipc::FrameStream stream = KIV_TRY(ipc::connect_local(socket_name, os::Deadline::never()));
  KIV_TRY(stream.write_frame(ipc::Frame(kind, request)));
  return stream;
}

}  // namespace

Result<DigestResult> pull_snapshot(std::string_view socket_name, const EndpointId& id,
                                   const DigestOverride& over) {
  ipc::FrameStream stream = KIV_TRY(ask(socket_name, snapshot_kind, {id, 0, over}));
  ipc::Envelope reply = KIV_TRY(stream.read_frame());
  return reply.take<DigestResult>();
}

Result<> follow(std::string_view socket_name, const EndpointId& id, std::uint64_t from_version,
                const std::function<void(const DigestUpdate&)>& on_update) {
  ipc::FrameStream stream = KIV_TRY(ask(socket_name, subscribe_kind, {id, from_version, {}}));
  // A read that fails ends the loop and counts as the daemon's ending the stream. An update that
  // cannot be decoded is different: it ends the follow with an error.
  while (auto frame = stream.read_frame()) {
    if (frame->kind != delta_kind) continue;
    on_update(KIV_TRY(frame->take<DigestUpdate>()));
  }
  return {};
}

Result<> reproject(std::string_view socket_name, const EndpointId& id) {
  KIV_TRY(ask(socket_name, reproject_kind, {id, 0, {}}));
  return {};
}

}  // namespace kiv::digest
