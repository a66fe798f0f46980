#include "service/nethost/stream_table.h"

#include <algorithm>
#include <utility>

#include "base/os/environment.h"
#include "base/text/encoding.h"
#include "core/peer/attach.h"
#include "core/peer/ndjson.h"
#include "link/ipc/refusal.h"
#include "service/nethost/op_bound.h"

namespace kiv::nethost {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t default_ring_chunks = 4096;
// Enough to keep a fast subscriber busy, and at most 4 MiB of what a slow one has yet to take.
constexpr std::size_t paced_ring_chunks = 64;
// The reader's other tokens are the ids of streams.
constexpr StreamId stop_token = 0;

// Enough for the callers that still hold the id of one whose connection has just ended.
constexpr std::size_t endings_kept = 32;

void dismiss(SeatPtr seat) {
  if (seat) seat->dismiss();
}

}  // namespace

std::size_t ring_chunks_from_env() {
  const std::uint64_t chunks = os::env_unsigned("KIV_STREAM_RING_CHUNKS").value_or(0);
  return chunks == 0 ? default_ring_chunks : chunks;
}

struct StreamTable::Entry {
  const StreamOrigin origin;
  const transport::SendHalf send;
  const std::shared_ptr<StreamLog> log;
  std::atomic<bool> send_finished = false;
  std::atomic<bool> retired = false;

  bool open_for(const ipc::BrokerConn& conn) const {
    return !retired && !send_finished && log->is_followed_by(conn);
  }

  // The peer has more to say, or is owed the rest of an answer.
  bool in_use() const {
    return !retired && (!log->status().finished || (!origin.initiated_locally && !send_finished));
  }
};

struct StreamTable::Source {
  const transport::RecvHalf recv;
  const std::shared_ptr<StreamLog> log;
  const bool inbound;
};

Result<std::unique_ptr<StreamTable>> StreamTable::start(std::size_t ring_chunks,
                                                        os::Duration op_bound) {
  auto ready = KIV_TRY(transport::ReadyQueue::create());
  std::unique_ptr<StreamTable> table(new StreamTable(std::move(ready), ring_chunks, op_bound));
  table->reader_ =
      KIV_TRY(os::Thread::start("net-read", [self = table.get()] { self->read_until_stopped(); }));
  return table;
}

StreamTable::StreamTable(std::shared_ptr<transport::ReadyQueue> ready, std::size_t ring_chunks,
                         os::Duration op_bound)
    : ready_(std::move(ready)), ring_chunks_(ring_chunks), op_bound_(op_bound) {}

StreamTable::~StreamTable() { ready_->post(stop_token); }

StreamId StreamTable::register_stream(transport::Stream stream, StreamOrigin origin) {
  const std::lock_guard lock(mutex_);
  const StreamId id = next_id_++;
  const auto log = std::make_shared<StreamLog>(id, ring_chunks_);
  // Such a stream is read once, by the connection that opened it, and ends with it: what its
  // subscriber has taken is never asked for again, and what it has not taken waits at the sender.
  if (origin.initiated_locally && origin.lifetime == ipc::StreamLifetime::connection_bound) {
    log->pace_by_subscriber(paced_ring_chunks, [ready = ready_, id] { ready->post(id); });
  }
  stream.recv.notify(ready_, id);
  sources_[id] = std::make_shared<Source>(std::move(stream.recv), log, !origin.initiated_locally);
  entries_[id] = std::make_shared<Entry>(std::move(origin), std::move(stream.send), log);
  return id;
}

std::shared_ptr<StreamTable::Entry> StreamTable::find(StreamId id) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<StreamTable::Entry> StreamTable::remove(StreamId id) {
  const std::lock_guard lock(mutex_);
  auto node = entries_.extract(id);
  return node ? std::move(node.mapped()) : nullptr;
}

// Otherwise each attachment would leave an entry for as long as its connection lasts.
void StreamTable::remove_if_spent(StreamId id) {
  const auto entry = find(id);
  if (entry && entry->retired && entry->send_finished && entry->log->status().finished) remove(id);
}

// Between its waits the reader holds its turn, and while it waits, whoever has just written a few
// bytes to a stream (the packet loop, most often) reads them in its place: a key then reaches its
// subscriber without this thread's waking. Nothing here waits.
void StreamTable::read_until_stopped() {
  auto turn = ready_->take_turn();
  ready_->serve_in_turn([this]() -> std::optional<transport::ReadyQueue::Token> {
    auto tokens = ready_->take(os::Deadline(0s));
    // Only this thread stops.
    if (tokens.erase(stop_token) != 0) return stop_token;
    read(tokens);
    return std::nullopt;
  });
  while (true) {
    turn.unlock();
    const auto tokens = ready_->take();
    turn.lock();
    if (tokens.contains(stop_token)) break;
    read(tokens);
  }
  ready_->serve_in_turn(nullptr);
}

void StreamTable::read(const std::set<transport::ReadyQueue::Token>& tokens) {
  if (tokens.empty()) return;
  reading_since_ = os::now();
  for (const StreamId id : tokens) read_once(id);
  reading_since_ = os::Instant::max();
}

// One read for each turn, so that a flood on one stream cannot hold up a key on another. But a
// read that settles the first line of a peer's stream looks once more at once: a peer that has said
// all in that line has mostly ended the stream too, and the watcher then hears of it ended, so that
// its server can take it whole.
void StreamTable::read_once(StreamId id) {
  std::unique_lock lock(mutex_);
  const auto found = sources_.find(id);
  if (found == sources_.end()) return;
  const auto source = found->second;
  lock.unlock();

  Taken taken = take(*source);
  if (taken == Taken::opener && source->inbound) {
    if (take(*source) == Taken::end) forget_source(id);
    tell_watcher();
  } else if (taken == Taken::end) {
    forget_source(id);
  }
}

StreamTable::Taken StreamTable::take(const Source& source) {
  if (!source.log->has_room()) return Taken::nothing;
  auto bytes = source.recv.read(0s);
  if (!bytes && bytes.error().kind == ErrorKind::timed_out) return Taken::nothing;
  if (bytes && !bytes->empty()) {
    return source.log->append(*std::move(bytes)) ? Taken::opener : Taken::bytes;
  }
  source.log->finish();
  return Taken::end;
}

void StreamTable::forget_source(StreamId id) {
  remove_if_spent(id);
  const std::lock_guard lock(mutex_);
  sources_.erase(id);
}

os::Duration StreamTable::reader_lag() const {
  const os::Instant now = os::now();
  return now - std::min(now, reading_since_.load());
}

Result<> StreamTable::send_stream(StreamId id, std::string_view bytes, bool finish) {
  const auto entry = find(id);
  if (!entry) return gone(id);
  if (entry->log->lease_canceled()) {
    return ipc::refuse(ipc::Refusal::lease_canceled,
                       "stream {} {} (subscriber poisoned) — serve leg terminated", id,
                       ipc::phrase::lease_canceled);
  }
  KIV_TRY(blame_peer_for_overrun(
      finish ? entry->send.write_last(bytes, op_bound_) : entry->send.write_all(bytes, op_bound_),
      op_bound_));
  if (finish) {
    entry->send_finished = true;
    remove_if_spent(id);
  }
  return {};
}

Result<> StreamTable::subscribe_stream(StreamId id, const Conn& conn, std::uint64_t from_seq,
                                       bool raw_frames) {
  const auto entry = find(id);
  if (!entry) return gone(id);
  return entry->log->subscribe(conn, from_seq, raw_frames);
}

bool StreamTable::unsubscribe_stream(StreamId id, const Conn& conn) {
  const auto entry = find(id);
  const SeatPtr seat = entry ? entry->log->take_seat(conn) : nullptr;
  if (!seat) return false;
  conn->lifecycle("stream-sub-release", fmt::format("stream={}", id));
  seat->dismiss();
  return true;
}

void StreamTable::detach_stream_sub(StreamId id, const Conn& conn) {
  if (const auto entry = find(id)) entry->log->take_seat(conn);
}

bool StreamTable::grant_keys(StreamId id, std::unique_ptr<KeyGrant> grant, std::uint64_t from_seq) {
  const auto entry = find(id);
  return entry && !entry->retired && entry->log->grant_keys(std::move(grant), from_seq);
}

void StreamTable::withdraw_keys(StreamId id, const Conn& conn) {
  if (const auto entry = find(id)) entry->log->withdraw_keys(*conn);
}

namespace {

// A seat's output, written as the connection that serves the stream would write it, by whichever
// thread offers it (the session's drain, most often). A small line to an idle stream is sent on
// that thread, as a connection's thread sends its own; a flood, which finds the stream still busy
// with the last line, goes back to the connection, which writes it in batches.
class StreamOutput final : public broker::OutputGrant {
 public:
  StreamOutput(StreamId id, std::weak_ptr<const StreamTable::Entry> entry,
               const ipc::BrokerConn& conn, SubscriberSeat::Flag lease)
      : id_(id), entry_(std::move(entry)), conn_(conn), lease_(std::move(lease)) {}

  bool take(const ipc::OutputEvent& chunk) override;
  ipc::Frame lapsed(std::uint64_t next_seq) const override {
    return ipc::NetStreamOutputLapsed{id_, next_seq};
  }

 private:
  const StreamId id_;
  const std::weak_ptr<const StreamTable::Entry> entry_;
  const ipc::BrokerConn& conn_;  // Only compared; the outbox that holds the grant holds it too.
  const SubscriberSeat::Flag lease_;
};

}  // namespace

std::shared_ptr<broker::OutputGrant> StreamTable::output_road(StreamId id, const Conn& conn) {
  const auto entry = find(id);
  auto lease = entry && entry->open_for(*conn) ? entry->log->lease_of(*conn) : nullptr;
  return lease ? std::make_shared<StreamOutput>(id, entry, *conn, std::move(lease)) : nullptr;
}

// Called with the session's locks held, it takes none that a stream's reader takes.
bool StreamOutput::take(const ipc::OutputEvent& chunk) {
  const auto entry = entry_.lock();
  if (!entry || !entry->open_for(conn_) || *lease_) return false;
  const std::string line = peer::encode_line(
      peer::AttachRecord{peer::AttachRecord::Output{chunk.seq, text::base64_encode(chunk.data)}});
  const Result<bool> written = entry->send.try_write(line, /*held=*/0);
  return written && *written;
}

bool StreamTable::retire_stream(StreamId id) {
  const auto entry = find(id);
  if (!entry || entry->retired.exchange(true)) return false;
  dismiss(entry->log->retire(/*for_good=*/false));
  ready_->post(id);
  remove_if_spent(id);
  return true;
}

bool StreamTable::retire_stream_terminal(StreamId id) {
  const auto entry = remove(id);
  if (!entry) return false;
  dismiss(entry->log->retire(/*for_good=*/true));
  ready_->post(id);
  return !entry->retired.exchange(true);
}

void StreamTable::remove_streams_of(ConnId conn_id, std::string_view why) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& row) {
    if (row.second->origin.conn_id != conn_id) return false;
    if (!why.empty()) endings_[row.first] = why;
    return true;
  });
  while (endings_.size() > endings_kept) endings_.erase(endings_.begin());
}

std::unexpected<Error> StreamTable::gone(StreamId id) const {
  const std::lock_guard lock(mutex_);
  const auto ended = endings_.find(id);
  if (ended == endings_.end()) {
    return ipc::refuse(ipc::Refusal::no_such_stream, "{} {}", ipc::phrase::no_such_stream, id);
  }
  return ipc::refuse(ipc::Refusal::no_such_stream, "{} {}: {}", ipc::phrase::no_such_stream, id,
                     ended->second);
}

Result<std::optional<std::string>> StreamTable::stream_opener(StreamId id) const {
  const auto entry = find(id);
  if (!entry || entry->retired) return gone(id);
  return entry->log->opener();
}

// Numbered under the lock that it is made under, so that a later number is never an older listing.
ipc::NetStreamsReply StreamTable::inbound_listing() const {
  const std::lock_guard lock(mutex_);
  ipc::NetStreamsReply listing{.number = ++listings_made_};
  std::vector<ipc::NetStreamInfo>& infos = listing.streams;
  for (const auto& [id, entry] : entries_) {
    if (entry->retired || entry->origin.initiated_locally) continue;
    const StreamLog::Status status = entry->log->status();
    infos.push_back({.stream_id = id,
                     .conn_id = entry->origin.conn_id,
                     .remote_id_hex = entry->origin.remote.str(),
                     .next_seq = status.next_seq,
                     .finished = status.finished,
                     .floor_seq = status.floor_seq,
                     .lifetime = entry->origin.lifetime,
                     .whole = entry->log->whole()});
  }
  return listing;
}

Result<> StreamTable::watch(const Conn& conn) {
  SeatPtr seat = KIV_TRY(SubscriberSeat::install(conn, {}, "watch"));
  const std::lock_guard lock(mutex_);
  watcher_ = std::move(seat);
  return {};
}

void StreamTable::unwatch(const Conn& conn) {
  const std::lock_guard lock(mutex_);
  if (watcher_ && watcher_->conn() == conn) watcher_.reset();
}

// A watcher whose queue is full has been told enough. Only the reading thread tells it, so each
// listing that it is sent is newer than the last.
void StreamTable::tell_watcher() {
  {
    const std::lock_guard lock(mutex_);
    if (!watcher_) return;
  }
  ipc::NetStreamsReply listing = inbound_listing();
  const ipc::Frame news(ipc::NetStreamsChanged{std::move(listing.streams), listing.number});
  const std::lock_guard lock(mutex_);
  if (watcher_) std::ignore = watcher_->enqueue(news);
}

StreamCounts StreamTable::stream_counts() const {
  const std::lock_guard lock(mutex_);
  StreamCounts counts{.held = entries_.size()};
  for (const auto& [id, entry] : entries_) counts.seats += entry->log->status().seated ? 1 : 0;
  return counts;
}

std::set<ConnId> StreamTable::conns_in_use() const {
  const std::lock_guard lock(mutex_);
  std::set<ConnId> conns;
  for (const auto& [id, entry] : entries_) {
    if (entry->in_use()) conns.insert(entry->origin.conn_id);
  }
  return conns;
}

}  // namespace kiv::nethost
