// Where a session's output is numbered, kept for replay, drawn into its screen and handed to the
// one controller and every viewer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "link/terminal/screen_grid.h"
#include "service/broker/outbox.h"
#include "service/broker/resize_transition.h"

namespace kiv::broker {

// What a client says of itself when it asks for a seat.
struct Subscriber {
  Conn conn;
  std::optional<std::string> by;  // The node that it acts for; none for a client on this one.
  std::uint64_t from_seq = 0;     // The first chunk that it lacks; 0 for all.
  std::uint64_t gen = 0;          // Orders the controllers of one origin.
  bool seal_ceremony = false;     // It can show a ceremony's overlay.
  Coding coding = Coding::json;   // Of the output that it is sent.
};

struct Seat : Subscriber {
  std::shared_ptr<Outbox> outbox;
};

struct Attachment {
  std::vector<std::string> viewer_nodes;  // Sorted. A viewer without a node is only counted.
  std::optional<std::string> controller_node;
  std::uint32_t viewers = 0;
  bool controlled = false;

  bool operator==(const Attachment&) const = default;
};

// The output that a session's ring keeps for replay, at most, whatever its bound in chunks: a chunk
// is one read of the terminal, of up to 8 KiB, so the chunks alone would let a program that prints
// much hold 32 MiB in each session. One who lacks more is repainted. The newest chunk is always
// kept, however long.
inline constexpr std::size_t ring_bytes_bound = 1 << 20;
// Nor what is older than this, but for the newest chunk: the ring serves a subscriber that resumes
// after a gap or a broken connection, which it does within seconds. A session that prints a line a
// second would otherwise grow for an hour before its bound in chunks held it.
inline constexpr os::Duration ring_age_bound = std::chrono::seconds(60);

// For any number of threads. It touches no file and waits for no client: a controller that falls
// behind loses chunks, and a viewer its seat.
class OutputLog {
 public:
  OutputLog(std::uint64_t session_id, terminal::Size size, std::size_t ring_bound,
            const os::Clock& clock);
  ~OutputLog();

  std::uint64_t session_id() const { return session_id_; }

  // What an offer of output leaves for Seats::settle to do.
  struct Fallout {
    // Its writer has failed, or it has taken nothing for five seconds.
    std::shared_ptr<Outbox> lost_controller;
    bool viewers_evicted = false;
  };

  Fallout append(std::string_view bytes);

  // The number that the next chunk will take, from 0.
  std::uint64_t next_seq() const;
  std::uint64_t delivered_watermark() const { return *watermark_; }
  terminal::CursorPosition cursor() const;
  // Whether the cursor is at `at`, and its row shows nothing from there to its end: a line editor
  // whose line is empty shows its prompt so.
  bool shows_nothing_from(terminal::CursorPosition at) const;
  // The chunks from that number on that the ring still holds, joined.
  std::string output_since(std::uint64_t seq) const;
  // True once the chunk of that number has been appended, false at the deadline.
  bool wait_for_chunk(std::uint64_t seq, os::Deadline deadline) const;

  // Looks for a text in the output that is appended from its making to its end, as each chunk
  // comes: however much follows, a text that was shown stays found. It keeps the last bytes that a
  // match may straddle, and no more. The text is told as it becomes known, each time before the
  // output that may show it can come, and may grow up to `longest` bytes.
  class Watch {
   public:
    enum class Seen { nothing, text, other };  // Shown nothing at all, the text, or only else.

    Watch(const OutputLog& log, std::size_t longest);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void seek(std::string_view text);
    // Until the text has been shown, or the deadline.
    Seen await(os::Deadline deadline) const;

   private:
    friend class OutputLog;
    void see(std::string_view bytes);

    const OutputLog& log_;
    const std::size_t kept_;  // The most that a match may have shown before the newest chunk.
    std::string text_;
    std::string tail_;  // The last `kept_` bytes shown.
    bool shown_ = false;
    bool found_ = false;
  };
  // When the last chunk was appended, or the log made: the output has been still since.
  os::Instant last_output_at() const;

  // A resize. From its beginning to its end nobody is sent output; then all get one repaint.

  // Whether the terminal is already of that size, with no resize in flight: a resize to it would
  // only repaint what everyone has, as every attachment asks for its own size when it begins.
  bool has_size(terminal::Size size) const;
  // False when another is still in flight at the deadline.
  bool begin_resize(terminal::Size size, os::Deadline deadline);
  // Waits until there has been no output for `still`; false at the deadline. Either way, what comes
  // afterwards is taken as drawn for the new size.
  bool settle_resize(os::Duration still, os::Deadline deadline);
  Fallout commit_resize();
  Fallout abort_resize();
  // Until none is in flight, or the deadline.
  void wait_for_resize(os::Deadline deadline) const;

  // Who is attached.

  std::optional<Seat> controller() const;
  bool is_controlled_by(const Conn& conn) const;
  Attachment attachment() const;

  // These change it, and are for Seats. A new outbox holds what its subscriber lacks, as a repaint
  // or as chunks from the ring, and is not started.

  std::shared_ptr<Outbox> become_controller(Subscriber subscriber);
  void set_seal_ceremony(bool can_show);
  std::optional<Seat> remove_controller();
  std::shared_ptr<Outbox> add_viewer(Subscriber subscriber);
  std::size_t remove_viewers(const Conn& conn);
  // Has that connection's seat, the controller's or a viewer's, send its plain live output by
  // `grant` (Outbox::grant), once the connection has been told `answer`. False when it holds no
  // seat, a resize is in flight, or the outbox is not idle at `next_seq`.
  bool grant_output(const Conn& conn, std::shared_ptr<OutputGrant> grant, std::uint64_t next_seq,
                    const ipc::Frame& answer);
  // Ends that connection's grant, if any, telling it where the grant stopped.
  bool withdraw_output(const Conn& conn);

  // Empties every seat, and gives their outboxes still open, the controller's first.
  std::vector<std::shared_ptr<Outbox>> exit_fanout();

 private:
  struct Kept {
    Chunk chunk;
    os::Instant at;  // When it was appended.
  };
  std::deque<Kept>::const_iterator ring_from(std::uint64_t seq) const;
  ipc::OutputEvent repaint(std::uint64_t seq, std::string_view replayed = {}) const;
  std::uint64_t drawn() const;
  std::vector<Chunk> backlog_from(std::uint64_t from_seq) const;
  const Seat* seat_of(const Conn& conn) const;
  bool push_frame_to_viewers(const Outgoing& item);
  bool push_to_viewers(CodedOutput& output);
  bool offer_to_viewers(const std::function<os::Sent(Outbox&)>& offer);
  bool push_chunk_to_controller(CodedOutput& chunk);
  bool push_sync_frame(std::string_view replayed);
  bool end_transition(bool resized);

  const std::uint64_t session_id_;
  const std::size_t ring_bound_;
  const os::Clock& clock_;
  const Watermark watermark_;

  mutable std::mutex mutex_;
  mutable std::condition_variable appended_;
  mutable std::condition_variable resized_;
  terminal::ScreenGrid grid_;
  terminal::Size size_;
  std::deque<Kept> ring_;
  std::size_t ring_bytes_ = 0;  // Of the chunks' data.
  mutable std::vector<Watch*> watches_;
  std::uint64_t next_seq_ = 0;
  os::Instant last_output_at_ = os::now();
  // Chunks below it were drawn for another size, and are never replayed.
  std::uint64_t presentation_floor_ = 0;
  std::optional<ResizeTransition> transition_;

  std::optional<Seat> controller_;
  os::Instant last_send_;  // When the controller's queue last took something.
  std::vector<Seat> viewers_;
};

}  // namespace kiv::broker
