#include "link/ipc/stream_reader.h"

#include <algorithm>

namespace kiv::ipc {

Result<std::optional<std::string>> StreamReader::next() {
  if (options_.whole) {
    if (std::exchange(ended_, true)) return std::nullopt;
    return *options_.whole;
  }
  if (!std::exchange(subscribed_, true)) {
    KIV_TRY(broker_.net_stream_subscribe(stream_id_, options_.from_seq));
  }
  const os::Deadline deadline = std::min<os::Deadline>(options_.quiet_bound, options_.deadline);
  while (!ended_) {
    BrokerEvent event = KIV_TRY(options_.blames_peer ? broker_.read_peer_reply_until(deadline)
                                                     : broker_.read_event_until(deadline));
    if (const auto* refusal = std::get_if<ErrorEvent>(&event)) return fail(refusal->error());
    if (auto* chunk = std::get_if<NetStreamData>(&event); chunk && chunk->stream_id == stream_id_) {
      return std::move(chunk->data);
    }
    const auto* end = std::get_if<NetStreamEof>(&event);
    ended_ = end && end->stream_id == stream_id_;
  }
  return std::nullopt;
}

}  // namespace kiv::ipc
