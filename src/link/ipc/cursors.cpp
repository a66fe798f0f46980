#include "link/ipc/cursors.h"

#include <algorithm>

#include "link/ipc/net_messages.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/session_events.h"

namespace kiv::ipc {
namespace {

// The brain keeps one client for weeks, over which any number of streams pass.
constexpr std::size_t remembered_streams = 4096;

// False for a repeat.
bool advance(std::uint64_t& cursor, std::uint64_t seq) {
  if (seq < cursor) return false;
  cursor = seq + 1;
  return true;
}

std::unexpected<Error> gap(std::string_view what, std::uint64_t got, std::uint64_t want,
                           ErrorKind kind = ErrorKind::out_of_sequence) {
  return fail(kind, "{}: got seq {} want {}", what, got, want);
}

}  // namespace

// Looks at the numbers alone, so that the bytes of a repeat are never decoded.
Result<bool> Cursors::admit(const Envelope& envelope) {
  if (const auto& raw = envelope.raw; raw && envelope.is<OutputEvent>()) {
    return admit_output(raw->session_id, raw->number, (raw->flags & raw_sync_flag) != 0);
  }
  if (const auto& raw = envelope.raw; raw && envelope.is<NetStreamData>()) {
    return admit_chunk(raw->session_id, raw->number);
  }
  const auto stream_id = envelope.payload["stream_id"].as_u64();
  if (stream_id && envelope.is<NetStreamEof>()) note_stream_over(*stream_id);

  const auto seq = envelope.payload["seq"].as_u64();
  if (!seq) return true;
  if (envelope.is<OutputEvent>()) {
    return admit_output(envelope.payload["session_id"].as_u64().value_or(0), *seq,
                        envelope.payload["sync"].as_bool().value_or(false));
  }
  if (stream_id && envelope.is<NetStreamData>()) return admit_chunk(*stream_id, *seq);
  if (envelope.is<NetPresenceEvent>()) {
    if (!presence_) presence_ = seq;
    if (*seq > *presence_) return gap("presence gap", *seq, *presence_);
    return advance(*presence_, *seq);
  }
  return true;
}

Result<bool> Cursors::admit_chunk(std::uint64_t stream_id, std::uint64_t seq) {
  std::uint64_t& cursor = stream(stream_id, seq).next_seq;
  if (seq > cursor) return gap(fmt::format("stream {} gap", stream_id), seq, cursor);
  return advance(cursor, seq);
}

Result<bool> Cursors::admit_output(std::uint64_t session_id, std::uint64_t seq, bool is_repaint) {
  if (is_per_session()) return advance(sessions_[session_id], seq);
  if (std::exchange(resync_output_, false)) output_ = seq;
  if (seq > output_ && !is_repaint) return gap("output gap", seq, output_, ErrorKind::output_gap);
  return advance(output_, seq);
}

std::uint64_t Cursors::next_output_of(std::uint64_t session_id) const {
  if (!is_per_session()) return output_;
  const auto found = sessions_.find(session_id);
  return found == sessions_.end() ? 0 : found->second;
}

void Cursors::pass_output(std::uint64_t session_id, std::uint64_t next_seq) {
  if (is_per_session()) {
    std::uint64_t& cursor = sessions_[session_id];
    cursor = std::max(cursor, next_seq);
    return;
  }
  output_ = std::max(output_, next_seq);
  resync_output_ = false;
}

void Cursors::set_session(std::uint64_t session_id, std::uint64_t next_seq) {
  sessions_[session_id] = next_seq;
}

Cursors::Stream& Cursors::stream(std::uint64_t stream_id, std::uint64_t first_seq) {
  if (streams_.size() >= remembered_streams && !streams_.contains(stream_id)) {
    const auto spare = std::ranges::find_if(
        streams_, [](const auto& entry) { return entry.second.over || !entry.second.followed; });
    if (spare != streams_.end()) streams_.erase(spare);
  }
  return streams_.try_emplace(stream_id, Stream{.next_seq = first_seq}).first->second;
}

void Cursors::follow_stream(std::uint64_t stream_id, std::uint64_t next_seq) {
  stream(stream_id, next_seq) = {.next_seq = next_seq, .followed = true};
}

void Cursors::note_stream_over(std::uint64_t stream_id) {
  const auto found = streams_.find(stream_id);
  if (found != streams_.end()) found->second.over = true;
}

std::optional<std::uint64_t> Cursors::next_of_followed(std::uint64_t stream_id) const {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end() || !found->second.followed) return std::nullopt;
  return found->second.next_seq;
}

std::optional<std::uint64_t> Cursors::followed_stream_of(const Envelope& envelope) const {
  if (!envelope.is<NetStreamData>() && !envelope.is<NetStreamEof>()) return std::nullopt;
  const auto stream_id = envelope.raw ? std::optional(envelope.raw->session_id)
                                      : envelope.payload["stream_id"].as_u64();
  return stream_id && next_of_followed(*stream_id) ? stream_id : std::nullopt;
}

}  // namespace kiv::ipc
