#include "service/nethost/seat.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "link/ipc/raw_frames.h"
#include "link/transport/stream.h"

namespace kiv::nethost {

std::string_view fail_name(SeatFail reason) {
  return reason == SeatFail::poisoned ? "Poisoned" : "Overflow";
}

// What the seat and its writer share.
struct SubscriberSeat::Queue {
  const Conn conn;
  const Flag poisoned;
  const Written written;
  const bool raw_chunks;

  std::mutex mutex;
  std::condition_variable arrival;
  std::deque<Item> items;
  bool closed = false;
  bool writer_idle = false;  // It waits for an item, having written all before.

  void close() {
    const std::lock_guard lock(mutex);
    closed = true;
    arrival.notify_one();
  }

  std::optional<Item> next() {
    std::unique_lock lock(mutex);
    writer_idle = true;
    arrival.wait(lock, [&] { return closed || !items.empty(); });
    writer_idle = false;
    if (items.empty()) return std::nullopt;
    Item oldest = std::move(items.front());
    items.pop_front();
    return oldest;
  }

  ipc::Frame frame_of(const Item& item) const {
    const auto* chunk = std::get_if<Chunk>(&item);
    if (!chunk) return std::get<ipc::Frame>(item);
    return raw_chunks ? ipc::raw_frame(**chunk) : ipc::Frame(**chunk);
  }

  // Under the lock. What comes to an idle writer with nothing ahead of it is written at once when
  // that need not wait, which spares the writer's waking: a key's echo crosses here. It is not told
  // to `written`, whose teller may hold the lock of whoever enqueues; enqueue says so instead.
  bool write_now(const Item& item) const {
    return writer_idle && items.empty() && !closed && conn->try_write(frame_of(item));
  }

  bool write(const Item& item, std::string_view phase) const {
    const auto* chunk = std::get_if<Chunk>(&item);
    if (conn->write(frame_of(item))) {
      if (chunk && written) written((*chunk)->seq);
      return true;
    }
    *poisoned = true;
    conn->lifecycle("stream-sub-writer-poison", fmt::format("{} write failed", phase));
    return false;
  }

  void write_all(std::vector<Item> replay) {
    for (Item& item : replay) {
      if (!write(std::exchange(item, {}), "replay")) return;
    }
    while (const auto item = next()) {
      if (!write(*item, "live")) return;
    }
  }
};

Result<SeatPtr> SubscriberSeat::install(Conn conn, std::vector<Item> replay, std::string_view label,
                                        Flag poisoned, Written written, bool raw_chunks) {
  auto queue =
      std::make_shared<Queue>(std::move(conn), std::move(poisoned), std::move(written), raw_chunks);
  auto writer = os::Thread::start(
      fmt::format("sub-writer-{}", label),
      [queue, replay = std::move(replay)]() mutable { queue->write_all(std::move(replay)); });
  if (!writer) return fail(with_context("spawn seat writer thread", writer.error()));
  return SeatPtr(new SubscriberSeat(std::move(queue), *std::move(writer)));
}

SubscriberSeat::SubscriberSeat(std::shared_ptr<Queue> queue, os::Thread writer)
    : queue_(std::move(queue)), writer_(std::move(writer)) {}

SubscriberSeat::~SubscriberSeat() {
  queue_->close();
  writer_.detach();
}

const Conn& SubscriberSeat::conn() const { return queue_->conn; }

bool SubscriberSeat::blocks(const Conn& newcomer) const {
  return *queue_->poisoned && !writer_.finished() && conn() != newcomer;
}

Result<bool, SeatFail> SubscriberSeat::enqueue(Item item) {
  if (*queue_->poisoned) return fail(SeatFail::poisoned);
  {
    const std::lock_guard lock(queue_->mutex);
    if (queue_->items.size() >= capacity) return fail(SeatFail::overflow);
    if (queue_->write_now(item)) return true;
    queue_->items.push_back(std::move(item));
  }
  queue_->arrival.notify_one();
  return false;
}

bool SubscriberSeat::extend(const Chunk& chunk, std::string_view bytes) {
  const std::lock_guard lock(queue_->mutex);
  const auto* last = queue_->items.empty() ? nullptr : std::get_if<Chunk>(&queue_->items.back());
  if (!last || *last != chunk || *queue_->poisoned) return false;
  if (chunk->data.size() + bytes.size() > transport::max_chunk) return false;
  chunk->data += bytes;
  return true;
}

void SubscriberSeat::close_with(ipc::Frame last_word) {
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->items.emplace_back(std::move(last_word));
  }
  queue_->close();
}

void SubscriberSeat::dismiss() {
  queue_->close();
  writer_.join();
}

}  // namespace kiv::nethost
