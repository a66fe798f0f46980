#include "service/broker/outbox.h"

#include <algorithm>
#include <tuple>

#include "base/os/output.h"
#include "base/os/thread.h"
#include "link/ipc/raw_frames.h"
#include "service/broker/stall_evicts.h"

namespace kiv::broker {
namespace {

void raise_to(std::atomic<std::uint64_t>& mark, std::uint64_t value) {
  for (std::uint64_t seen = mark; seen < value && !mark.compare_exchange_weak(seen, value);) {
  }
}

// A live chunk counts only if it follows on from the last: one may have been lost in between.
void note_written(std::atomic<std::uint64_t>& watermark, Outgoing::Kind kind, std::uint64_t seq) {
  if (kind == Outgoing::Kind::catch_up) raise_to(watermark, seq + 1);
  if (std::uint64_t expected = seq; kind == Outgoing::Kind::live_chunk) {
    watermark.compare_exchange_strong(expected, seq + 1);
  }
}

void note_written(std::atomic<std::uint64_t>& watermark, const Outgoing& item) {
  note_written(watermark, item.kind, item.seq);
}

}  // namespace

ipc::Frame frame_of(const ipc::OutputEvent& output, Coding coding) {
  return coding == Coding::raw ? ipc::raw_frame(output) : ipc::Frame(output);
}

Outgoing CodedOutput::in(Coding coding) {
  std::optional<ipc::Frame>& frame = frames_[coding == Coding::raw ? 1 : 0];
  if (!frame) frame = frame_of(output_, coding);
  return {*frame, kind_, output_.seq};
}

Outbox::Outbox(std::uint64_t session_id, Conn conn, std::vector<Chunk> backlog,
               std::uint64_t live_from, Watermark watermark, Coding coding)
    : session_id_(session_id),
      conn_(std::move(conn)),
      coding_(coding),
      capacity_(controller_capacity),
      watermark_(std::move(watermark)),
      backlog_(std::move(backlog)),
      offered_to_(live_from) {}

Outbox::Outbox(const ipc::SizeEvent& size, Conn conn, std::vector<Chunk> backlog,
               std::uint64_t live_from, Coding coding)
    : session_id_(size.session_id),
      conn_(std::move(conn)),
      coding_(coding),
      capacity_(viewer_capacity),
      size_(size),
      backlog_(std::move(backlog)),
      offered_to_(live_from) {}

void Outbox::start() {
  if (os::start_detached("session-outbox", [self = shared_from_this()] { self->run(); })) return;
  close();
  conn_->stream().socket().shutdown();
}

os::Sent Outbox::offer(Outgoing item) { return push(std::move(item), os::Instant{}); }

os::Sent Outbox::offer(CodedOutput& output) {
  {
    const std::lock_guard lock(mutex_);
    const std::uint64_t seq = output.output().seq;
    if (grant_ && output.kind() == Outgoing::Kind::live_chunk && grant_->take(output.output())) {
      offered_to_ = std::max(offered_to_, seq + 1);
      if (is_controller()) note_written(*watermark_, Outgoing::Kind::live_chunk, seq);
      return os::Sent::accepted;
    }
  }
  return offer(output.in(coding_));
}

os::Sent Outbox::push(Outgoing&& item, os::Deadline deadline) {
  std::unique_lock lock(mutex_);
  lapse();
  while (!closed_ && queue_.size() >= capacity_) {
    if (deadline.passed()) return os::Sent::full;
    room_.wait_until(lock, deadline.at());
  }
  if (closed_) return os::Sent::closed;
  note_offered(item);
  // A key's echo does not wait for the writer to wake.
  if (writer_idle_ && queue_.empty() && conn_->try_write(item.frame)) {
    if (is_controller()) note_written(*watermark_, item);
    return os::Sent::accepted;
  }
  queue_.push_back(std::move(item));
  lock.unlock();
  arrival_.notify_one();
  return os::Sent::accepted;
}

void Outbox::keep_as_newest(Outgoing chunk) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  lapse();
  note_offered(chunk);
  if (queue_.size() >= capacity_ && queue_.back().kind == Outgoing::Kind::live_chunk) {
    queue_.pop_back();
  }
  queue_.push_back(std::move(chunk));
  arrival_.notify_one();
}

void Outbox::enqueue_bounded(const ipc::Frame& notice, os::Deadline deadline) {
  if (push({notice}, deadline) == os::Sent::accepted) return;
  os::report(
      "EXIT_QUEUE_FALLBACK: conn={} — exit frame direct-written (sink queue full/closed past {}ms; "
      "ordering already lost to the wedge)",
      conn_->id(), enqueue_bound.count());
  std::ignore = conn_->write(notice);
}

void Outbox::note_offered(const Outgoing& item) {
  if (item.kind != Outgoing::Kind::notice) offered_to_ = std::max(offered_to_, item.seq + 1);
}

bool Outbox::grant(std::shared_ptr<OutputGrant> grant, std::uint64_t next_seq,
                   const ipc::Frame& answer) {
  const std::lock_guard lock(mutex_);
  if (closed_ || !writer_idle_ || !queue_.empty() || offered_to_ != next_seq) return false;
  lapse();
  if (!queue_.empty() || !conn_->try_write(answer)) return false;
  grant_ = std::move(grant);
  return true;
}

bool Outbox::withdraw_grant() {
  const std::lock_guard lock(mutex_);
  const bool granted = grant_ != nullptr;
  lapse();
  return granted;
}

// With the lock held. The queue is empty and the writer idle, so the news goes ahead of all that
// follows.
void Outbox::lapse() {
  if (!grant_) return;
  write_or_queue(std::exchange(grant_, nullptr)->lapsed(offered_to_));
}

void Outbox::write_or_queue(ipc::Frame frame) {
  if (writer_idle_ && queue_.empty() && conn_->try_write(frame)) return;
  queue_.push_back({std::move(frame)});
  arrival_.notify_one();
}

void Outbox::close() {
  const std::lock_guard lock(mutex_);
  lapse();
  closed_ = true;
  arrival_.notify_all();
  room_.notify_all();
}

void Outbox::mark_revoked(std::string taken_by) {
  const std::lock_guard lock(mutex_);
  displaced_by_ = std::move(taken_by);
}

void Outbox::mark_evicted() {
  const std::lock_guard lock(mutex_);
  evicted_ = true;
}

void Outbox::supersede() {
  superseded_ = 1;
  close();
}

bool Outbox::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

bool Outbox::write_stalled(os::Instant now, os::Duration bound) const {
  const os::Instant started = write_started_;
  return started <= now && now - started >= bound;
}

void Outbox::run() {
  const Result<std::string> ending = write_all();
  close();
  conn_->lifecycle(
      "writer-exit",
      fmt::format("role={} session={} reason={}", is_controller() ? "controller" : "viewer",
                  session_id_, ending ? *ending : note_write_failed(ending.error())));
}

// Gives the reason for which it ended.
Result<std::string> Outbox::write_all() {
  if (size_) KIV_TRY(write({*size_}));
  for (const Chunk& chunk : std::exchange(backlog_, {})) {
    if (!KIV_TRY(write({frame_of(*chunk, coding_), Outgoing::Kind::catch_up, chunk->seq}))) {
      return say_farewell().value_or("superseded");
    }
  }
  while (const std::optional<Outgoing> item = next()) KIV_TRY(write(*item));
  return say_farewell().value_or("channel-closed");
}

std::optional<Outgoing> Outbox::next() {
  std::unique_lock lock(mutex_);
  writer_idle_ = true;
  arrival_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  writer_idle_ = false;
  if (queue_.empty()) return std::nullopt;
  Outgoing item = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_one();
  return item;
}

// False for output that was left out because the outbox is superseded.
Result<bool> Outbox::write(const Outgoing& item) {
  static constinit const std::atomic<std::uint64_t> never_shut = 0;
  const auto& gate = item.kind == Outgoing::Kind::notice ? never_shut : superseded_;

  write_started_ = os::now();
  Result<bool> written = conn_->write_gated(item.frame, gate, 0);
  write_started_ = os::Instant::max();
  if (is_controller() && written == true) note_written(*watermark_, item);
  return written;
}

// Tells a client that has lost its seat so. Gives the reason to log, if that is one of its own.
std::optional<std::string> Outbox::say_farewell() {
  std::unique_lock lock(mutex_);
  const bool evicted = evicted_;
  const std::optional<std::string> taken_by = displaced_by_;
  lock.unlock();

  if (evicted) std::ignore = conn_->write(ipc::ViewerEvictedEvent{session_id_});
  if (!taken_by) return std::nullopt;
  std::ignore = conn_->write(ipc::DisplacedEvent{session_id_, *taken_by});
  return "lease-revoked taken_by=" + *taken_by;
}

std::string Outbox::note_write_failed(const Error& error) const {
  if (!is_controller()) return "write-failed";
  if (error.kind == ErrorKind::timed_out) {
    note_stall_evict(session_id_, conn_->id(),
                     "controller conn write exceeded its bound; physical conn poisoned + retired "
                     "(writer released, EOF cleanup follows)");
  }
  return fmt::format("write-failed kind={}", kind_name(error.kind));
}

}  // namespace kiv::broker
