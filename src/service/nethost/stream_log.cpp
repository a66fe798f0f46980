#include "service/nethost/stream_log.h"

#include <utility>

#include "link/ipc/refusal.h"

namespace kiv::nethost {

void OpenerCapture::feed(std::string_view bytes) {
  if (settled()) return;
  const std::string_view part = bytes.substr(0, bytes.find('\n'));
  if (line_.size() + part.size() > limit) {
    state_ = State::abandoned;
    std::string().swap(line_);
    return;
  }
  line_ += part;
  if (part.size() < bytes.size()) state_ = State::pinned;
}

std::optional<std::string> OpenerCapture::line() const {
  return state_ == State::pinned ? std::optional(line_) : std::nullopt;
}

bool StreamLog::append(std::string bytes) {
  const std::lock_guard lock(mutex_);
  if (discarding_) return false;
  type_keys(bytes);
  const bool was_settled = opener_.settled();
  opener_.feed(bytes);
  received_bytes_ += bytes.size();
  if (!extend_last(bytes)) {
    ring_.push_back(
        std::make_shared<ipc::NetStreamData>(stream_id_, next_seq_++, std::move(bytes)));
    if (hold_ == 0 && ring_.size() > capacity_) ring_.pop_front();
    pass_on(ring_.back());
  }
  return opener_.settled() && !was_settled;
}

bool StreamLog::extend_last(std::string_view bytes) {
  return seat_ && !ring_.empty() && seat_->extend(ring_.back(), bytes);
}

void StreamLog::finish() {
  const std::lock_guard lock(mutex_);
  finished_ = true;
  pass_on(ipc::Frame(ipc::NetStreamEof{stream_id_, next_seq_}));
}

void StreamLog::pass_on(SubscriberSeat::Item item) {
  if (!seat_) return;
  const auto* chunk = std::get_if<Chunk>(&item);
  const std::optional<std::uint64_t> seq = chunk ? std::optional((*chunk)->seq) : std::nullopt;
  const auto queued = seat_->enqueue(std::move(item));
  // Taken at once, on the thread that reads the stream, which looks for room before it reads on.
  if (queued && *queued && seq && room_) {
    while (!ring_.empty() && ring_.front()->seq <= *seq) ring_.pop_front();
  }
  if (queued) return;
  seat_->conn()->lifecycle(
      "stream-sub-halt", fmt::format("stream={} reason={}", stream_id_, fail_name(queued.error())));
  // Without this the subscriber could not tell a lost seat from a quiet peer.
  seat_->close_with(ipc::NetStreamHalted{stream_id_});
  seat_.reset();
  follower_ = nullptr;
}

// Before the bytes are passed on: a key then reaches the program first. A refusal goes to the
// grant's connection in order with the stream, when that is still the subscriber.
void StreamLog::type_keys(std::string_view bytes) {
  if (!keys_) return;
  if (const auto refusal = keys_->feed(bytes)) {
    ipc::Frame lapsed(ipc::NetStreamKeysLapsed{stream_id_, *refusal});
    if (seat_ && keys_->is_for(*seat_->conn())) {
      pass_on(std::move(lapsed));
    } else if (const auto conn = keys_->conn()) {
      std::ignore = conn->try_write(lapsed);
    }
  }
  if (keys_->lapsed()) keys_.reset();
}

bool StreamLog::grant_keys(std::unique_ptr<KeyGrant> grant, std::uint64_t from_seq) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t floor_seq = next_seq_ - ring_.size();
  if (discarding_ || from_seq < floor_seq || from_seq > next_seq_) return false;
  if (!seat_ || !grant->is_for(*seat_->conn())) return false;
  if (from_seq == 0) grant->from_start();
  keys_ = std::move(grant);
  for (const Chunk& chunk : ring_) {
    if (chunk->seq >= from_seq) type_keys(chunk->data);
  }
  return true;
}

bool StreamLog::withdraw_keys(const ipc::BrokerConn& conn) {
  const std::lock_guard lock(mutex_);
  if (!keys_ || !keys_->is_for(conn)) return false;
  keys_.reset();
  return true;
}

void StreamLog::pace_by_subscriber(std::size_t chunks, std::function<void()> room) {
  const std::lock_guard lock(mutex_);
  hold_ = chunks;
  room_ = std::move(room);
}

void StreamLog::taken(std::uint64_t seq) {
  std::function<void()> room;
  {
    const std::lock_guard lock(mutex_);
    while (!ring_.empty() && ring_.front()->seq <= seq) ring_.pop_front();
    room = room_;
  }
  if (room) room();
}

bool StreamLog::has_room() const {
  const std::lock_guard lock(mutex_);
  return hold_ == 0 || ring_.size() < hold_;
}

// The replay is made and the seat filled under one lock, so each chunk is sent exactly once.
Result<> StreamLog::subscribe(const Conn& conn, std::uint64_t from_seq, bool raw_frames) {
  const std::lock_guard lock(mutex_);
  if (seat_ && seat_->blocks(conn)) {
    return ipc::refuse(ipc::Refusal::subscriber_busy,
                       "stream {} {}: prior subscriber still draining", stream_id_,
                       ipc::phrase::subscriber_busy);
  }
  conn->describe(fmt::format("stream-subscriber stream={}", stream_id_));
  conn->lifecycle("stream-sub-attach", fmt::format("stream={} from_seq={}", stream_id_, from_seq));

  std::vector<SubscriberSeat::Item> replay;
  for (const Chunk& chunk : ring_) {
    if (chunk->seq >= from_seq) replay.emplace_back(chunk);
  }
  if (finished_) replay.emplace_back(ipc::Frame(ipc::NetStreamEof{stream_id_, next_seq_}));

  lease_ = std::make_shared<std::atomic<bool>>();
  SubscriberSeat::Written written;
  if (room_) {
    written = [log = weak_from_this()](std::uint64_t seq) {
      if (const auto alive = log.lock()) alive->taken(seq);
    };
  }
  seat_ = KIV_TRY(SubscriberSeat::install(conn, std::move(replay), fmt::format("s{}", stream_id_),
                                          lease_, std::move(written), raw_frames));
  follower_ = conn.get();
  if (keys_ && !keys_->is_for(*conn)) keys_.reset();
  return {};
}

// A grant is for the connection that follows the stream: it ends when that one stops, or another
// takes its place.
SeatPtr StreamLog::take_seat(const Conn& conn) {
  const std::lock_guard lock(mutex_);
  if (keys_ && keys_->is_for(*conn)) keys_.reset();
  if (!seat_ || seat_->conn() != conn) return nullptr;
  follower_ = nullptr;
  return std::move(seat_);
}

SeatPtr StreamLog::retire(bool for_good) {
  const std::lock_guard lock(mutex_);
  ring_.clear();
  keys_.reset();
  discarding_ |= for_good;
  follower_ = nullptr;
  return std::move(seat_);
}

bool StreamLog::lease_canceled() const {
  const std::lock_guard lock(mutex_);
  return lease_ && *lease_;
}

SubscriberSeat::Flag StreamLog::lease_of(const ipc::BrokerConn& conn) const {
  const std::lock_guard lock(mutex_);
  return seat_ && seat_->conn().get() == &conn && !*lease_ ? lease_ : nullptr;
}

std::optional<std::string> StreamLog::opener() const {
  const std::lock_guard lock(mutex_);
  return opener_.line();
}

std::optional<std::string> StreamLog::whole() const {
  const std::lock_guard lock(mutex_);
  auto line = opener_.line();
  if (!finished_ || discarding_ || !line || received_bytes_ != line->size() + 1)
    return std::nullopt;
  line->push_back('\n');
  return line;
}

StreamLog::Status StreamLog::status() const {
  const std::lock_guard lock(mutex_);
  return {.floor_seq = next_seq_ - ring_.size(),
          .next_seq = next_seq_,
          .finished = finished_,
          .seated = seat_ != nullptr};
}

}  // namespace kiv::nethost
