// Taking and leaving a session's seats, with all that follows from it: the log lines, the stamps in
// the endpoint's record, and the end of what the engine room was empowered for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/os/channel.h"
#include "base/os/file.h"
#include "core/home/home.h"
#include "core/home/perch.h"
#include "service/broker/inject_floor.h"
#include "service/broker/output_log.h"

namespace kiv::broker {

// None for a text that cannot name a perch, as the empty one.
std::optional<home::Perch> perch_of(const Home& home, std::string_view endpoint);

// Holds a token whenever some endpoint's attachment has changed since the last was received.
using AttachEdge = os::Channel<std::monostate>;

// Shared by all the sessions that an endpoint ever has, which therefore stamp one at a time. The
// broker's StampSlots keeps the slot of each endpoint for as long as it runs, and every Seats holds
// a share; that of a session with no endpoint is its Seats' alone. The broker's edge is the
// StampSlots' own: seats that the drain holds a moment longer than the broker lives raise nothing.
struct StampSlot {
  std::weak_ptr<AttachEdge> attach_edge;
  std::mutex turn;
  std::uint64_t newest_session = 0;
};

class StampSlots {
 public:
  // A session without an endpoint gets a slot of its own.
  std::shared_ptr<StampSlot> stamp_slot(const std::string& endpoint);
  AttachEdge& attach_edge() const { return *attach_edge_; }

 private:
  const std::shared_ptr<AttachEdge> attach_edge_ = std::make_shared<AttachEdge>(1);
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StampSlot>> slots_;
};

// For any number of threads. A failed stamp is ignored: the next one writes the whole state again.
class Seats {
 public:
  class Turn;

  // Whoever holds the seats holds the log too, and lets it go after them. The floor hears of each
  // controller that lets go of the session.
  Seats(Home home, std::string endpoint, OutputLog& log, std::shared_ptr<StampSlot> slot,
        std::shared_ptr<InjectFloor> floor);

  // Waits for it.
  Turn turn();

  // Takes the turn only if there is something to do.
  void settle(const OutputLog::Fallout& fallout);

 private:
  const Home home_;
  const std::string endpoint_;
  const std::optional<home::Perch> perch_;
  OutputLog& log_;
  // The endpoint's, which it shares with the broker's StampSlots and its other sessions' seats.
  const std::shared_ptr<StampSlot> slot_;
  const std::shared_ptr<InjectFloor> floor_;

  // The record as it was when it last agreed with the seats, which are compared first.
  struct Agreed {
    os::FileInfo record;
    Attachment seats;
  };

  // Guarded by the turn.
  std::uint64_t next_viewer_id_ = 0;
  bool briefed_ = false;
  bool reaped_ = false;
  std::optional<Agreed> agreed_;
};

// While it is held the controller stays who it is, and no viewer is added.
class Seats::Turn {
 public:
  // The session has ended, and has no more seats to give.
  bool reaped() const { return seats_.reaped_; }
  // True the first time: a session is briefed once.
  bool claim_briefing() { return !std::exchange(seats_.briefed_, true); }

  // The caller starts the outbox once it has let the turn go and replied.
  [[nodiscard]] std::shared_ptr<Outbox> become_controller(const Subscriber& subscriber);
  [[nodiscard]] std::shared_ptr<Outbox> add_viewer(const Subscriber& subscriber);

  // The controller will be told who took over, when its seat is gone.
  void mark_revoked(const std::string& taken_by);
  // With no cause it leaves no trace line.
  void clear_controller(std::optional<std::string_view> cause);
  // Clears a controller that has been in one write for the whole write bound.
  void stall_evict_controller(std::optional<std::string_view> cause);
  // The same, and also one whose writer has failed.
  void drop_dead_controller();

  // Gives up every seat that the connection holds.
  void detach_if(const Conn& conn);
  // Only those of a viewer, which it counts.
  std::size_t detach_viewers(const Conn& conn);

  // After a change of the seats.
  void stamp();
  // Mends a record that has come to differ from the seats, as when it was written anew.
  void refresh_stamp();
  // Empties the seats for good, and gives their outboxes still open, the controller's first.
  [[nodiscard]] std::vector<std::shared_ptr<Outbox>> stamp_reaped();

 private:
  friend Seats;
  explicit Turn(Seats& seats) : seats_(seats), log_(seats.log_), lock_(seats.slot_->turn) {}

  struct Rewritten {
    bool control = false;
    bool viewers = false;
  };

  Rewritten write_stamp(const Attachment& attachment);
  bool still_agrees(const std::optional<os::FileInfo>& record, const Attachment& attachment) const;
  void note_agreement(const std::optional<os::FileInfo>& read, const Attachment& attachment);
  void raise_attach_edge();
  void drop_authority();
  void let_go();

  Seats& seats_;
  OutputLog& log_;
  std::unique_lock<std::mutex> lock_;
};

// "-" for the empty text, as log lines show it.
inline std::string_view or_dash(std::string_view text) { return text.empty() ? "-" : text; }

}  // namespace kiv::broker
