// The node's recent connection events, numbered in one sequence, and their one subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/protocol/ids.h"
#include "service/nethost/seat.h"

namespace kiv::nethost {

// For any number of threads. No call waits for the subscriber: one that falls behind loses its
// seat.
class PresenceLog {
 public:
  static constexpr std::size_t capacity = 4096;

  // Gives the event its number.
  void push(ipc::NetPresenceEvent event);
  void append_dial_failed(const NodeId& peer, std::string reason, json::Value dialed_addr);
  // Moves what it holds into memory allocated now. The events of a burst of connections lie
  // between the pages that the burst used, and would keep them from going back once it has passed.
  void compact();

  // Replaces the subscriber, and replays what is still held from `from_seq` on.
  Result<> subscribe(const Conn& conn, std::uint64_t from_seq);
  // Does nothing unless the seat is that connection's.
  void detach(const Conn& conn);

 private:
  std::mutex mutex_;
  std::deque<ipc::Frame> events_;
  std::uint64_t next_seq_ = 0;
  SeatPtr seat_;
};

}  // namespace kiv::nethost
