// The broker's end of one client's connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "link/ipc/frame_stream.h"

namespace kiv::ipc {

// How long a write to a client of the daemon's sockets may take: $KIV_BRAIN_WRITE_DEADLINE_MS, or
// else 15 seconds.
os::Duration client_write_bound();

// Replies, session output and network events are written by many threads, which share this object
// by shared_ptr. They take turns in the order they came, a whole frame each, and none waits longer
// than the bound, turn and write together.
//
// A write that overruns or fails poisons the connection: the socket is shut down, which also ends
// the reader's wait, one line goes to the log, and every later write fails at once.
class BrokerConn {
 public:
  explicit BrokerConn(os::Socket socket, os::Duration bound = client_write_bound());
  BrokerConn(const BrokerConn&) = delete;
  ~BrokerConn();

  // From 1, in the order of creation.
  std::uint64_t id() const { return id_; }
  // For the connection's own thread to read from.
  FrameStream& stream() { return stream_; }

  // Fails with timed_out after an overrun, broken_pipe once poisoned, or the socket's own error.
  Result<> write(const Frame& frame);
  // Writes nothing, and gives false, if `gate` is no longer `expected` when the turn has come.
  Result<bool> write_gated(const Frame& frame, const std::atomic<std::uint64_t>& gate,
                           std::uint64_t expected);
  // Never waits, and so spares a thread that must not the waking of one that may. False, with
  // nothing written, unless the frame is small, the turn free and the socket has room.
  bool try_write(const Frame& frame);
  bool poisoned() const;

  // Adds to what log lines say of this connection, as in "role=brain", up to about 240 bytes.
  void describe(std::string_view label);
  // "conn=<id> <labels> <log stamp> first_write…"
  std::string attribution() const;
  // Logs "CONN_LIFECYCLE: <attribution> event=<event> <detail>".
  void lifecycle(std::string_view event, std::string_view detail = {}) const;

 private:
  enum class Health { sound, failed, overran };

  Result<> await_turn(os::Deadline deadline);
  bool take_free_turn();
  void end_turn();
  Result<> write_in_turn(const Frame& frame, os::Deadline deadline);
  void note_first_write();
  Error poison(Error cause);
  Health health() const;

  const std::uint64_t id_;
  const os::Duration bound_;
  FrameStream stream_;

  mutable std::mutex mutex_;  // Guards the rest, and is never held across I/O.
  std::condition_variable turn_ended_;
  std::uint64_t turns_taken_ = 0;
  std::uint64_t turns_ended_ = 0;
  Health health_ = Health::sound;
  std::string labels_;
  std::string first_write_;  // Its log stamp. Only the thread whose turn it is sets it.
};

}  // namespace kiv::ipc
