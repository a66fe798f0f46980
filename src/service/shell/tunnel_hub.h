// The tunnel hub: byte streams between a shell and its owner, through the daemon of their state
// home. Each instance has at most one pair of ends, opened under its link token, and each end reads
// from a bounded queue of its own that the other end fills. A writer whose reader does not drain
// waits for room, up to a deadline; replacing or clearing a pair ends both of its streams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "base/os/socket.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "service/shell/tunnel_messages.h"

namespace kiv::shell {

struct TunnelLimits {
  std::size_t queue_bytes = std::size_t{4} << 20;  // For each direction.
  std::size_t chunk_bytes = std::size_t{4} << 20;  // Of one send.
  os::Duration send_patience = std::chrono::seconds(30);
  os::Duration recv_wait = std::chrono::seconds(1);  // For bytes, before answering with none.
};

// What either side of a tunnel connection asks of its send buffer, so that a chunk goes in one
// write rather than in turns with the reader. The system may allow less.
inline constexpr int tunnel_socket_buffer = 4 << 20;

struct TunnelStreams {
  std::uint64_t owner = 0;
  std::uint64_t shell = 0;
};

struct Received {
  std::string bytes;
  bool finished = false;  // Nothing more will come.
};

class TunnelHub {
 public:
  explicit TunnelHub(TunnelLimits limits = {}) : limits_(limits) {}

  // A new pair, under this token. Any earlier pair of the instance ends.
  TunnelStreams ensure(std::string_view owner, std::string_view shell_id, std::string token);
  std::optional<std::uint64_t> resolve(std::string_view owner, std::string_view shell_id,
                                       TunnelEnd end, std::string_view token) const;
  void clear(std::string_view owner, std::string_view shell_id);

  // Returns once the bytes are in the other end's queue. `finish` ends the stream after them.
  Result<> send(std::uint64_t stream, std::string bytes, bool finish);
  // What waits for this end, once some has come or a short wait is over.
  Result<Received> recv(std::uint64_t stream);

 private:
  struct Pair {
    std::string token;
    TunnelStreams streams;
  };
  struct Inbox {
    std::uint64_t peer = 0;  // The stream that fills it.
    std::string bytes;
    bool finished = false;
  };

  void retire_locked(const std::string& key);
  Inbox* inbox_written_by_locked(std::uint64_t stream);

  const TunnelLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Pair, std::less<>> pairs_;
  std::map<std::uint64_t, Inbox> inboxes_;  // By the stream that reads it.
  std::uint64_t next_stream_ = 1;
};

Result<> handle_tunnel_conn(TunnelHub& hub, os::Socket socket);

// Binds the tunnel socket and serves it on its own threads for as long as the process runs.
Result<> start_tunnel_hub(const Home& home, const std::shared_ptr<TunnelHub>& hub);

}  // namespace kiv::shell
