// Where a client stands in the numbered sequences that the broker sends it: session output, each
// peer stream, and presence. A replay may repeat what was already read, and a slow reader may be
// skipped over; the cursors drop the first and report the second.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "link/ipc/frame.h"

namespace kiv::ipc {

class Cursors {
 public:
  // Moves the envelope's cursor past it. False for a repeat. A gap moves nothing, and is
  // output_gap in a session's output, from whose cursor one may subscribe again, and
  // out_of_sequence in a stream or in presence. Whatever has no number is let through.
  Result<bool> admit(const Envelope& envelope);

  // At first one cursor serves the output of any session, and only a repaint may jump ahead of it.
  std::uint64_t output() const { return output_; }
  void set_output(std::uint64_t next_seq) { output_ = next_seq; }
  // Whether the next output sets that cursor, whatever its number.
  void resync_output(bool resync) { resync_output_ = resync; }
  // From the first call of this on, each session has its own cursor, and output may jump ahead.
  void set_session(std::uint64_t session_id, std::uint64_t next_seq);
  bool is_per_session() const { return !sessions_.empty(); }
  // The next that the session's output is to bring, by whichever cursor serves it.
  std::uint64_t next_output_of(std::uint64_t session_id) const;
  // Takes the session's output before `next_seq` as read, where it went another way: what follows
  // is then no gap, and none of it a repeat.
  void pass_output(std::uint64_t session_id, std::uint64_t next_seq);

  // A stream that is not followed starts at whatever number is seen first.
  void follow_stream(std::uint64_t stream_id, std::uint64_t next_seq);
  void forget_stream(std::uint64_t stream_id) { streams_.erase(stream_id); }
  // The cursors of streams that are over are given up, oldest first, once there are thousands.
  void note_stream_over(std::uint64_t stream_id);
  // The chunk that is due next, if the stream is followed.
  std::optional<std::uint64_t> next_of_followed(std::uint64_t stream_id) const;
  // The followed stream whose data or end this is.
  std::optional<std::uint64_t> followed_stream_of(const Envelope& envelope) const;

  // The next presence event sets its cursor.
  void resync_presence() { presence_.reset(); }

 private:
  struct Stream {
    std::uint64_t next_seq = 0;
    bool followed = false;
    bool over = false;
  };

  Result<bool> admit_output(std::uint64_t session_id, std::uint64_t seq, bool is_repaint);
  Result<bool> admit_chunk(std::uint64_t stream_id, std::uint64_t seq);
  Stream& stream(std::uint64_t stream_id, std::uint64_t first_seq);

  std::uint64_t output_ = 0;
  bool resync_output_ = false;
  std::map<std::uint64_t, std::uint64_t> sessions_;
  std::map<std::uint64_t, Stream> streams_;
  std::optional<std::uint64_t> presence_;
};

}  // namespace kiv::ipc
