#include "service/broker/output_log.h"

#include <algorithm>

#include "base/os/output.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto send_deadline = 5s;

Chunk make_chunk(ipc::OutputEvent event) {
  return std::make_shared<const ipc::OutputEvent>(std::move(event));
}

}  // namespace

OutputLog::OutputLog(std::uint64_t session_id, terminal::Size size, std::size_t ring_bound,
                     const os::Clock& clock)
    : session_id_(session_id),
      ring_bound_(ring_bound),
      clock_(clock),
      watermark_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      grid_(size.rows, size.cols),
      size_(size) {}

OutputLog::~OutputLog() {
  for (const auto& outbox : exit_fanout()) outbox->close();
}

OutputLog::Fallout OutputLog::append(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  const Chunk chunk = make_chunk({session_id_, next_seq_++, std::string(bytes)});
  const os::Instant now = clock_.instant();
  ring_.push_back({chunk, now});
  ring_bytes_ += bytes.size();
  for (Watch* watch : watches_) watch->see(bytes);
  last_output_at_ = os::now();
  const auto beyond_bounds = [&] {
    return ring_.size() > ring_bound_ ||
           (ring_.size() > 1 &&
            (ring_bytes_ > ring_bytes_bound || now - ring_.front().at > ring_age_bound));
  };
  while (beyond_bounds()) {
    ring_bytes_ -= ring_.front().chunk->data.size();
    ring_.pop_front();
  }
  appended_.notify_all();
  if (transition_) {
    transition_->hold(bytes, grid_);
    return {};
  }

  // The writers get to work while the screen is drawn.
  Fallout fallout;
  if (controller_ || !viewers_.empty()) {
    CodedOutput live(*chunk, Outgoing::Kind::live_chunk);
    if (controller_ && !push_chunk_to_controller(live)) {
      fallout.lost_controller = controller_->outbox;
    }
    fallout.viewers_evicted = push_to_viewers(live);
  }
  grid_.advance(bytes);
  return fallout;
}

// False when the controller is to lose its seat.
bool OutputLog::push_chunk_to_controller(CodedOutput& chunk) {
  const os::Sent sent = controller_->outbox->offer(chunk);
  if (sent == os::Sent::accepted) last_send_ = clock_.instant();
  if (sent != os::Sent::full) return sent == os::Sent::accepted;
  controller_->outbox->keep_as_newest(chunk.in(controller_->coding));
  return clock_.instant() - last_send_ < send_deadline;
}

// These three are true when some viewer was evicted.
bool OutputLog::push_frame_to_viewers(const Outgoing& item) {
  return offer_to_viewers([&](Outbox& outbox) { return outbox.offer(item); });
}

bool OutputLog::push_to_viewers(CodedOutput& output) {
  return offer_to_viewers([&](Outbox& outbox) { return outbox.offer(output); });
}

bool OutputLog::offer_to_viewers(const std::function<os::Sent(Outbox&)>& offer) {
  const auto refuses = [&](const Seat& viewer) {
    if (offer(*viewer.outbox) == os::Sent::accepted) return false;
    viewer.outbox->mark_evicted();
    viewer.outbox->close();
    return true;
  };
  return std::erase_if(viewers_, refuses) != 0;
}

std::uint64_t OutputLog::next_seq() const {
  const std::lock_guard lock(mutex_);
  return next_seq_;
}

terminal::CursorPosition OutputLog::cursor() const {
  const std::lock_guard lock(mutex_);
  return grid_.cursor();
}

bool OutputLog::shows_nothing_from(terminal::CursorPosition at) const {
  const std::lock_guard lock(mutex_);
  return grid_.cursor() == at && grid_.blank_from(at);
}

std::deque<OutputLog::Kept>::const_iterator OutputLog::ring_from(std::uint64_t seq) const {
  return std::ranges::partition_point(ring_,
                                      [&](const Kept& kept) { return kept.chunk->seq < seq; });
}

std::string OutputLog::output_since(std::uint64_t seq) const {
  const std::lock_guard lock(mutex_);
  std::string output;
  for (auto kept = ring_from(seq); kept != ring_.end(); ++kept) output += kept->chunk->data;
  return output;
}

bool OutputLog::wait_for_chunk(std::uint64_t seq, os::Deadline deadline) const {
  std::unique_lock lock(mutex_);
  // A deadline that has passed, as that of output already still before a message, asks the
  // kernel nothing.
  if (deadline.passed()) return next_seq_ > seq;
  return appended_.wait_until(lock, deadline.at(), [&] { return next_seq_ > seq; });
}

OutputLog::Watch::Watch(const OutputLog& log, std::size_t longest)
    : log_(log), kept_(longest == 0 ? 0 : longest - 1) {
  const std::lock_guard lock(log_.mutex_);
  log_.watches_.push_back(this);
}

OutputLog::Watch::~Watch() {
  const std::lock_guard lock(log_.mutex_);
  std::erase(log_.watches_, this);
}

void OutputLog::Watch::seek(std::string_view text) {
  const std::lock_guard lock(log_.mutex_);
  if (text == text_) return;
  text_ = text;
  found_ = false;  // What it grew by has not been shown yet.
}

OutputLog::Watch::Seen OutputLog::Watch::await(os::Deadline deadline) const {
  std::unique_lock lock(log_.mutex_);
  log_.appended_.wait_until(lock, deadline.at(), [&] { return found_; });
  if (found_) return Seen::text;
  return shown_ ? Seen::other : Seen::nothing;
}

void OutputLog::Watch::see(std::string_view bytes) {
  shown_ = true;
  if (!found_ && !text_.empty()) {
    // One that begins in what was kept of the chunks before ends in the first bytes of this one.
    std::string straddled = tail_;
    straddled += bytes.substr(0, text_.size() - 1);
    found_ = straddled.contains(text_) || bytes.contains(text_);
  }
  if (bytes.size() >= kept_) {
    tail_.assign(bytes.substr(bytes.size() - kept_));
  } else {
    tail_ += bytes;
    if (tail_.size() > kept_) tail_.erase(0, tail_.size() - kept_);
  }
}

os::Instant OutputLog::last_output_at() const {
  const std::lock_guard lock(mutex_);
  return last_output_at_;
}

bool OutputLog::has_size(terminal::Size size) const {
  const std::lock_guard lock(mutex_);
  return !transition_ && size.rows == size_.rows && size.cols == size_.cols;
}

bool OutputLog::begin_resize(terminal::Size size, os::Deadline deadline) {
  std::unique_lock lock(mutex_);
  if (!resized_.wait_until(lock, deadline.at(), [&] { return !transition_; })) return false;
  transition_ = ResizeTransition{.requested = size, .first_held = next_seq_};
  return true;
}

bool OutputLog::settle_resize(os::Duration still, os::Deadline deadline) {
  bool went_still = false;
  while (!went_still && !deadline.passed()) {
    const os::Deadline quiet = still;
    went_still = !wait_for_chunk(next_seq(), std::min(quiet, deadline)) && quiet <= deadline;
  }
  const std::lock_guard lock(mutex_);
  transition_.value().settled = true;
  return went_still;
}

OutputLog::Fallout OutputLog::commit_resize() {
  const std::lock_guard lock(mutex_);
  const terminal::Size before = std::exchange(size_, transition_.value().requested);
  const bool evicted = push_frame_to_viewers({ipc::SizeEvent{session_id_, size_.rows, size_.cols}});
  return {.viewers_evicted = end_transition(size_ != before) || evicted};
}

OutputLog::Fallout OutputLog::abort_resize() {
  const std::lock_guard lock(mutex_);
  return {.viewers_evicted = end_transition(false)};
}

void OutputLog::wait_for_resize(os::Deadline deadline) const {
  std::unique_lock lock(mutex_);
  resized_.wait_until(lock, deadline.at(), [&] { return !transition_; });
}

// This and the next are true when some viewer was evicted.
bool OutputLog::end_transition(bool resized) {
  const ResizeTransition transition = std::exchange(transition_, std::nullopt).value();
  resized_.notify_all();
  if (transition.overflowed_bytes != 0) {
    os::report(
        "RESIZE_HOLD_OVERFLOW:{}: {} byte(s) of output came during the resize past the {}-byte "
        "hold, and were drawn at the size that the screen had; the repaint that ends the resize "
        "shows them",
        session_id_, transition.overflowed_bytes, ResizeTransition::hold_limit);
  }
  return push_sync_frame(transition.replay_held(grid_, resized));
}

bool OutputLog::push_sync_frame(std::string_view replayed) {
  presentation_floor_ = next_seq_;
  if (next_seq_ == 0) return false;

  const ipc::OutputEvent repainted = repaint(next_seq_ - 1, replayed);
  CodedOutput sync(repainted, Outgoing::Kind::catch_up);
  last_send_ = clock_.instant();
  if (controller_ && controller_->outbox->offer(sync) == os::Sent::full) {
    os::report(
        "RESIZE_SYNC_DROP:{}: the controller's live queue was Full at the transition sync point; "
        "its cursor stays below the presentation floor and the next resume is served the repaint "
        "shape instead",
        session_id_);
  }
  return push_to_viewers(sync);
}

std::optional<Seat> OutputLog::controller() const {
  const std::lock_guard lock(mutex_);
  return controller_;
}

bool OutputLog::is_controlled_by(const Conn& conn) const {
  const std::lock_guard lock(mutex_);
  return controller_ && controller_->conn == conn;
}

Attachment OutputLog::attachment() const {
  const std::lock_guard lock(mutex_);
  Attachment attachment{.controller_node = controller_ ? controller_->by : std::nullopt,
                        .viewers = static_cast<std::uint32_t>(viewers_.size()),
                        .controlled = controller_.has_value()};
  for (const Seat& viewer : viewers_) {
    if (viewer.by) attachment.viewer_nodes.push_back(*viewer.by);
  }
  std::ranges::sort(attachment.viewer_nodes);
  return attachment;
}

// It stands for every chunk up to and including `seq`.
ipc::OutputEvent OutputLog::repaint(std::uint64_t seq, std::string_view replayed) const {
  return {.session_id = session_id_,
          .seq = seq,
          .data = grid_.render_repaint().append(replayed).append(grid_.unfinished()),
          .sync = true};
}

// What a subscriber lacks comes from the ring while that still holds it. Otherwise it is the
// screen: one that has fallen so far behind catches up at once, and goes on live.
std::uint64_t OutputLog::drawn() const { return transition_ ? transition_->first_held : next_seq_; }

std::vector<Chunk> OutputLog::backlog_from(std::uint64_t from_seq) const {
  // A repaint that claimed the held chunks would make the one that shows them pass for a repeat.
  const std::uint64_t drawn = this->drawn();
  const bool rolled_out = !ring_.empty() && from_seq < ring_.front().chunk->seq;
  if (drawn != 0 && (from_seq == 0 || from_seq < presentation_floor_ || rolled_out)) {
    return {make_chunk(repaint(drawn - 1))};
  }
  std::vector<Chunk> backlog;
  for (auto kept = ring_from(from_seq); kept != ring_.end(); ++kept) backlog.push_back(kept->chunk);
  return backlog;
}

std::shared_ptr<Outbox> OutputLog::become_controller(Subscriber subscriber) {
  const std::lock_guard lock(mutex_);
  if (controller_) controller_->outbox->supersede();
  auto outbox =
      std::make_shared<Outbox>(session_id_, subscriber.conn, backlog_from(subscriber.from_seq),
                               drawn(), watermark_, subscriber.coding);
  controller_ = Seat{std::move(subscriber), outbox};
  last_send_ = clock_.instant();
  return outbox;
}

void OutputLog::set_seal_ceremony(bool can_show) {
  const std::lock_guard lock(mutex_);
  if (controller_) controller_->seal_ceremony = can_show;
}

std::optional<Seat> OutputLog::remove_controller() {
  const std::lock_guard lock(mutex_);
  if (controller_) controller_->outbox->close();
  return std::exchange(controller_, std::nullopt);
}

std::shared_ptr<Outbox> OutputLog::add_viewer(Subscriber subscriber) {
  const std::lock_guard lock(mutex_);
  auto outbox =
      std::make_shared<Outbox>(ipc::SizeEvent{session_id_, size_.rows, size_.cols}, subscriber.conn,
                               backlog_from(subscriber.from_seq), drawn(), subscriber.coding);
  viewers_.push_back({std::move(subscriber), outbox});
  return outbox;
}

std::size_t OutputLog::remove_viewers(const Conn& conn) {
  const std::lock_guard lock(mutex_);
  return std::erase_if(viewers_, [&](const Seat& viewer) {
    if (viewer.conn == conn) viewer.outbox->close();
    return viewer.conn == conn;
  });
}

const Seat* OutputLog::seat_of(const Conn& conn) const {
  if (controller_ && controller_->conn == conn) return &*controller_;
  const auto viewer = std::ranges::find(viewers_, conn, &Seat::conn);
  return viewer == viewers_.end() ? nullptr : &*viewer;
}

bool OutputLog::grant_output(const Conn& conn, std::shared_ptr<OutputGrant> grant,
                             std::uint64_t next_seq, const ipc::Frame& answer) {
  const std::lock_guard lock(mutex_);
  const Seat* seat = seat_of(conn);
  return seat && !transition_ && seat->outbox->grant(std::move(grant), next_seq, answer);
}

bool OutputLog::withdraw_output(const Conn& conn) {
  const std::lock_guard lock(mutex_);
  const Seat* seat = seat_of(conn);
  return seat && seat->outbox->withdraw_grant();
}

std::vector<std::shared_ptr<Outbox>> OutputLog::exit_fanout() {
  const std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Outbox>> outboxes;
  if (controller_) outboxes.push_back(controller_->outbox);
  for (const Seat& viewer : viewers_) outboxes.push_back(viewer.outbox);
  controller_.reset();
  viewers_.clear();
  return outboxes;
}

}  // namespace kiv::broker
