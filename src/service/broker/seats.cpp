#include "service/broker/seats.h"

#include <tuple>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "core/home/info.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/trust/engine_room.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/lifecycle_log.h"
#include "service/broker/stall_evicts.h"

namespace kiv::broker {

std::optional<home::Perch> perch_of(const Home& home, std::string_view endpoint) {
  const auto name = PerchName::parse(endpoint);
  if (!name) return std::nullopt;
  return home::Perch(home, *name);
}

std::shared_ptr<StampSlot> StampSlots::stamp_slot(const std::string& endpoint) {
  if (endpoint.empty()) return std::make_shared<StampSlot>(attach_edge_);
  const std::lock_guard lock(mutex_);
  std::shared_ptr<StampSlot>& slot = slots_[endpoint];
  if (!slot) slot = std::make_shared<StampSlot>(attach_edge_);
  return slot;
}

Seats::Seats(Home home, std::string endpoint, OutputLog& log, std::shared_ptr<StampSlot> slot,
             std::shared_ptr<InjectFloor> floor)
    : home_(std::move(home)),
      endpoint_(std::move(endpoint)),
      perch_(perch_of(home_, endpoint_)),
      log_(log),
      slot_(std::move(slot)),
      floor_(std::move(floor)) {
  const std::lock_guard lock(slot_->turn);
  slot_->newest_session = log_.session_id();
}

Seats::Turn Seats::turn() { return Turn(*this); }

void Seats::settle(const OutputLog::Fallout& fallout) {
  if (!fallout.lost_controller && !fallout.viewers_evicted) return;
  Turn held = turn();
  const std::optional<Seat> controller = log_.controller();
  if (controller && controller->outbox == fallout.lost_controller) {
    held.clear_controller("send_deadline");
  }
  if (fallout.viewers_evicted) held.stamp();
}

std::shared_ptr<Outbox> Seats::Turn::become_controller(const Subscriber& subscriber) {
  const std::uint64_t id = log_.session_id();
  ipc::BrokerConn& conn = *subscriber.conn;
  const std::optional<Seat> old = log_.controller();
  if (old) {
    old->conn->lifecycle("controller-replaced",
                         fmt::format("session={} new_conn={}", id, conn.id()));
  }
  conn.describe(fmt::format("controller session={} endpoint={} by={}", id,
                            or_dash(seats_.endpoint_), subscriber.by.value_or("local")));
  conn.lifecycle("controller-attach",
                 fmt::format("session={} from_seq={}", id, subscriber.from_seq));

  write_stamp(
      {.controller_node = subscriber.by, .viewers = log_.attachment().viewers, .controlled = true});
  std::shared_ptr<Outbox> outbox = log_.become_controller(subscriber);
  raise_attach_edge();
  // One that comes back under the same generation is the same person.
  if (!old || old->gen != subscriber.gen) {
    drop_authority();
    let_go();
  }
  return outbox;
}

std::shared_ptr<Outbox> Seats::Turn::add_viewer(const Subscriber& subscriber) {
  const std::uint64_t id = log_.session_id();
  const std::uint64_t vid = seats_.next_viewer_id_++;
  subscriber.conn->describe(
      fmt::format("viewer session={} endpoint={} vid={}", id, or_dash(seats_.endpoint_), vid));
  subscriber.conn->lifecycle(
      "viewer-attach", fmt::format("session={} vid={} from_seq={}", id, vid, subscriber.from_seq));

  // The stamp comes first: a busy program would fill the queue while the disk is waited for.
  Attachment next = log_.attachment();
  ++next.viewers;
  write_stamp(next);
  std::shared_ptr<Outbox> outbox = log_.add_viewer(subscriber);
  raise_attach_edge();
  return outbox;
}

void Seats::Turn::mark_revoked(const std::string& taken_by) {
  const std::optional<Seat> controller = log_.controller();
  if (!controller) return;
  controller->outbox->mark_revoked(taken_by);
  controller->conn->lifecycle("controller-revoked",
                              fmt::format("session={} taken_by={}", log_.session_id(), taken_by));
}

void Seats::Turn::clear_controller(std::optional<std::string_view> cause) {
  const std::optional<Seat> old = log_.remove_controller();
  if (!old) return;
  if (cause && ipc::pump_trace_from_env() == ipc::PumpTrace::trace) {
    os::report(
        "CONTROLLER_SLOT_CLOSED:{} conn={} cause={} {} — the controller slot was occupied and is "
        "now empty",
        log_.session_id(), old->conn->id(), *cause, ipc::log_stamp());
  }
  stamp();
  drop_authority();
  let_go();
}

void Seats::Turn::stall_evict_controller(std::optional<std::string_view> cause) {
  const os::Duration bound = ipc::client_write_bound();
  const std::optional<Seat> controller = log_.controller();
  if (!controller || !controller->outbox->write_stalled(os::now(), bound)) return;
  note_stall_evict(log_.session_id(), controller->conn->id(),
                   fmt::format("controller writer blocked > {}ms on a suspended/black-holed brain "
                               "conn; detached, driven_by released",
                               os::to_ms(bound)));
  clear_controller(cause);
}

void Seats::Turn::drop_dead_controller() {
  const std::optional<Seat> controller = log_.controller();
  if (controller && controller->outbox->closed()) clear_controller(std::nullopt);
  stall_evict_controller(std::nullopt);
}

void Seats::Turn::detach_if(const Conn& conn) {
  const bool was_controller = log_.is_controlled_by(conn);
  if (was_controller) clear_controller("detach");
  const std::size_t viewers = detach_viewers(conn);
  if (!was_controller && viewers == 0) return;
  conn->lifecycle("session-detach", fmt::format("session={} was_controller={} viewers_dropped={}",
                                                log_.session_id(), was_controller, viewers));
}

std::size_t Seats::Turn::detach_viewers(const Conn& conn) {
  const std::size_t viewers = log_.remove_viewers(conn);
  if (viewers != 0) stamp();
  return viewers;
}

void Seats::Turn::stamp() {
  write_stamp(log_.attachment());
  raise_attach_edge();
}

void Seats::Turn::refresh_stamp() {
  if (!seats_.perch_) return;
  if (reaped()) {
    os::report("STAMP_STALE_SKIP:{}: pre-reap sessions snapshot refused (stamp gen advanced)",
               seats_.endpoint_);
    return;
  }
  const Attachment attachment = log_.attachment();
  const Rewritten rewritten = write_stamp(attachment);
  if (rewritten.control || rewritten.viewers) raise_attach_edge();
  if (rewritten.control && !attachment.controlled) drop_authority();
}

std::vector<std::shared_ptr<Outbox>> Seats::Turn::stamp_reaped() {
  std::vector<std::shared_ptr<Outbox>> outboxes = log_.exit_fanout();
  seats_.reaped_ = true;
  stamp();
  return outboxes;
}

// A session that is slow to end leaves the record to its successor. A record that has not been
// replaced since it last agreed with seats that have not changed either is not read again: the
// sessions list, which is asked twice a second, mends through here.
Seats::Turn::Rewritten Seats::Turn::write_stamp(const Attachment& attachment) {
  if (!seats_.perch_ || seats_.slot_->newest_session != log_.session_id()) return {};
  const Path record = seats_.perch_->info_file();
  const auto looked = os::file_info(record);
  const std::optional<os::FileInfo> before = looked ? std::optional(*looked) : std::nullopt;
  if (still_agrees(before, attachment)) return {};
  seats_.agreed_.reset();
  const std::optional<home::InfoJson> stamped = home::read_info(*seats_.perch_);
  if (!stamped) return {};

  const Rewritten differs{
      .control = stamped->seats.driven_by != attachment.controller_node ||
                 stamped->seats.controlled != attachment.controlled,
      .viewers = stamped->seats.viewer_count.value_or(0) != attachment.viewers,
  };
  if (differs.control || differs.viewers) {
    std::ignore = home::set_seats(*seats_.perch_, {.driven_by = attachment.controller_node,
                                                   .controlled = attachment.controlled,
                                                   .viewer_count = attachment.viewers});
  } else {
    note_agreement(before, attachment);
  }
  return differs;
}

namespace {

// A replacement is a new file, and a change in place moves the time of the last change, which the
// clock has left behind by this much.
constexpr std::uint64_t settled_ms = 100;

bool is_same_version(const os::FileInfo& one, const os::FileInfo& other) {
  return one.is_same_file(other) && one.size == other.size && one.modified_ns == other.modified_ns;
}

}  // namespace

bool Seats::Turn::still_agrees(const std::optional<os::FileInfo>& record,
                               const Attachment& attachment) const {
  const std::optional<Agreed>& agreed = seats_.agreed_;
  return record && agreed && agreed->seats == attachment &&
         is_same_version(agreed->record, *record);
}

// Only for a record that read as it was when it was looked at, and that was not just written:
// another write within the same tick of the file system's clock would leave no trace.
void Seats::Turn::note_agreement(const std::optional<os::FileInfo>& read,
                                 const Attachment& attachment) {
  if (!read || read->modified_ms() + settled_ms > os::now_ms()) return;
  const auto after = os::file_info(seats_.perch_->info_file());
  if (after && is_same_version(*read, *after)) seats_.agreed_ = Agreed{*read, attachment};
}

void Seats::Turn::raise_attach_edge() {
  if (seats_.endpoint_.empty()) return;
  if (const auto edge = seats_.slot_->attach_edge.lock()) edge->offer({});
}

// What the controller that left typed is no line of anyone's.
void Seats::Turn::let_go() {
  if (seats_.floor_) seats_.floor_->let_go();
}

void Seats::Turn::drop_authority() {
  if (const auto dropped = trust::drop_authority_at_edge(seats_.home_, seats_.endpoint_);
      !dropped) {
    os::report(
        "ENGINE_ROOM_AUTHORITY_UNDROPPED:{}: {} — the empowerments of the controller that just "
        "left this seat could not be revoked; clear the session's empowerments file by hand",
        seats_.endpoint_, dropped.error());
  }
}

}  // namespace kiv::broker
