// The one subscriber of a stream or of the presence log: a queue, and a thread that writes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/os/thread.h"
#include "link/ipc/broker_conn.h"
#include "link/ipc/net_messages.h"

namespace kiv::nethost {

using Conn = std::shared_ptr<ipc::BrokerConn>;

// Shared by a ring and a seat, whose writer encodes it.
using Chunk = std::shared_ptr<ipc::NetStreamData>;

enum class SeatFail { poisoned, overflow };
// "Poisoned" or "Overflow".
std::string_view fail_name(SeatFail reason);

// Nothing but dismiss() ever waits for the subscriber. Its owner calls it from one thread at a
// time.
class SubscriberSeat {
 public:
  using Item = std::variant<Chunk, ipc::Frame>;
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // Told the sequence number of each chunk once the subscriber has taken it.
  using Written = std::function<void(std::uint64_t seq)>;

  static constexpr std::size_t capacity = 1024;

  // The writer, "sub-writer-<label>", sends the replay and then the queue, the chunks in raw frames
  // when `raw_chunks`. A failed write sets `poisoned` and ends it.
  static Result<std::unique_ptr<SubscriberSeat>> install(
      Conn conn, std::vector<Item> replay, std::string_view label,
      Flag poisoned = std::make_shared<std::atomic<bool>>(), Written written = {},
      bool raw_chunks = false);

  SubscriberSeat(const SubscriberSeat&) = delete;
  // The writer goes on by itself until it has sent what is queued.
  ~SubscriberSeat();

  const Conn& conn() const;
  // Whether its writer has failed and has yet to end, which keeps other connections out.
  bool blocks(const Conn& newcomer) const;

  // True when it was written at once, on the caller's thread: `written` is then not told of it.
  Result<bool, SeatFail> enqueue(Item item);
  // Adds the bytes to the chunk, if that is still waiting as the last in the queue.
  bool extend(const Chunk& chunk, std::string_view bytes);
  // Takes nothing more, and sends this after all that is queued.
  void close_with(ipc::Frame last_word);
  // Takes nothing more, and waits until the writer has ended.
  void dismiss();

 private:
  struct Queue;

  SubscriberSeat(std::shared_ptr<Queue> queue, os::Thread writer);

  std::shared_ptr<Queue> queue_;
  os::Thread writer_;
};

using SeatPtr = std::unique_ptr<SubscriberSeat>;

}  // namespace kiv::nethost
