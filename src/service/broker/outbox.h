// What is waiting to go to one controller or viewer, and the thread that writes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/os/channel.h"
#include "link/ipc/session_events.h"
#include "service/broker/client.h"

namespace kiv::broker {

// A piece of a session's output, or a repaint, not yet encoded.
using Chunk = std::shared_ptr<const ipc::OutputEvent>;

// Every chunk below it has been written to the session's controller, or covered by a repaint that
// was. It never goes down. The session's OutputLog shares it with the controller's Outbox, whose
// thread may still write after the session has ended.
using Watermark = std::shared_ptr<std::atomic<std::uint64_t>>;

struct Outgoing {
  enum class Kind {
    notice,  // Anything but output.
    live_chunk,
    catch_up,  // A repaint or a replayed chunk: the client needs nothing before it.
  };

  ipc::Frame frame;
  Kind kind = Kind::notice;
  std::uint64_t seq = 0;
};

// How a seat's client reads output: as JSON, or in raw frames, which it asked for.
enum class Coding { json, raw };

ipc::Frame frame_of(const ipc::OutputEvent& output, Coding coding);

// A piece of output for every seat, encoded once for each coding that some seat reads.
class CodedOutput {
 public:
  CodedOutput(const ipc::OutputEvent& output, Outgoing::Kind kind) : output_(output), kind_(kind) {}

  const ipc::OutputEvent& output() const { return output_; }
  Outgoing::Kind kind() const { return kind_; }
  Outgoing in(Coding coding);

 private:
  const ipc::OutputEvent& output_;
  const Outgoing::Kind kind_;
  std::optional<ipc::Frame> frames_[2];
};

// A road for a seat's live output that passes its connection by: the stream that the seat's client
// serves, written by whichever thread offers the output. See Outbox::grant.
class OutputGrant {
 public:
  virtual ~OutputGrant() = default;
  // Writes the chunk as the client would have, if the road takes it whole at once; otherwise writes
  // nothing and gives false. It never waits.
  virtual bool take(const ipc::OutputEvent& chunk) = 0;
  // What tells the client that the grant is over, and that the output from `next_seq` on comes by
  // its connection again.
  virtual ipc::Frame lapsed(std::uint64_t next_seq) const = 0;
};

// For any number of threads. The writer sends the backlog and then the queue, and ends when the
// queue is closed and empty or a write fails. The writer's thread holds a share of its Outbox, and
// so do the session's seats while the client holds one, and the exit that is announced to it.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  static constexpr std::size_t controller_capacity = 4096;
  static constexpr std::size_t viewer_capacity = 256;
  static constexpr std::chrono::milliseconds enqueue_bound{3000};

  // A controller's. `live_from` is the first chunk that the backlog leaves to live output.
  Outbox(std::uint64_t session_id, Conn conn, std::vector<Chunk> backlog, std::uint64_t live_from,
         Watermark watermark, Coding coding = Coding::json);
  // A viewer's, which begins with the terminal's size.
  Outbox(const ipc::SizeEvent& size, Conn conn, std::vector<Chunk> backlog, std::uint64_t live_from,
         Coding coding = Coding::json);

  const Conn& conn() const { return conn_; }
  Coding coding() const { return coding_; }

  // Starts the writer. Called after the reply that grants the seat, so that no event overtakes it.
  // If there is no thread to be had, the client is disconnected.
  void start();

  // Never waits.
  os::Sent offer(Outgoing item);
  // Live output goes by the grant while there is one that takes it, and it is coded only when it
  // does not.
  os::Sent offer(CodedOutput& output);
  // For a chunk that was refused as `full`: it goes behind the queue all the same, in place of the
  // chunk that is last there. A gap is thus always followed by output, which is how the client
  // learns of it.
  void keep_as_newest(Outgoing chunk);
  // For a notice that must arrive: waits for room until the deadline, and then writes it ahead of
  // the queue.
  void enqueue_bounded(const ipc::Frame& notice, os::Deadline deadline = enqueue_bound);

  // Plain live output goes by `grant` from now on, once the client has been told `answer`, which is
  // written at once, ahead of anything else. Only while the client has been written all that it
  // was offered, the last of which was the chunk before `next_seq`; false otherwise, and then
  // nothing is written. It replaces any other grant.
  bool grant(std::shared_ptr<OutputGrant> grant, std::uint64_t next_seq, const ipc::Frame& answer);
  // The grant lapses before anything else is queued, when its road does not take a chunk, and when
  // the outbox closes or it is withdrawn: the client is then told where it stopped, ahead of what
  // follows. False when there was none.
  bool withdraw_grant();

  // Takes nothing more. The writer's last word, if any, is set by one of the two below.
  void close();
  void mark_revoked(std::string taken_by);
  void mark_evicted();
  // Closes, and sends no more output, which could come after what the next controller is sent.
  void supersede();

  // Also true once the writer has failed.
  bool closed() const;
  // Whether the writer has been in one write for `bound` or more.
  bool write_stalled(os::Instant now, os::Duration bound) const;

 private:
  void run();
  Result<std::string> write_all();
  Result<bool> write(const Outgoing& item);
  std::optional<Outgoing> next();
  os::Sent push(Outgoing&& item, os::Deadline deadline);
  void note_offered(const Outgoing& item);
  void lapse();
  void write_or_queue(ipc::Frame frame);
  std::optional<std::string> say_farewell();
  std::string note_write_failed(const Error& error) const;
  bool is_controller() const { return watermark_ != nullptr; }

  const std::uint64_t session_id_;
  const Conn conn_;
  const Coding coding_;
  const std::size_t capacity_;
  const Watermark watermark_;
  const std::optional<ipc::SizeEvent> size_;
  std::vector<Chunk> backlog_;  // The writer's alone.

  std::atomic<std::uint64_t> superseded_ = 0;
  std::atomic<os::Instant> write_started_ = os::Instant::max();

  mutable std::mutex mutex_;
  std::condition_variable arrival_;
  std::condition_variable room_;
  std::deque<Outgoing> queue_;
  bool writer_idle_ = false;  // It has written all that it took.
  bool closed_ = false;
  bool evicted_ = false;
  std::optional<std::string> displaced_by_;
  // While there is a grant, the queue is empty and the writer idle: anything else ends it first.
  std::shared_ptr<OutputGrant> grant_;
  std::uint64_t offered_to_;  // The chunk after the last output that it was offered.
};

}  // namespace kiv::broker
