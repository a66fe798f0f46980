// Frames over one connected socket.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/os/socket.h"
#include "link/ipc/frame.h"

namespace kiv::ipc {

// Reads are buffered, so one that times out loses nothing and can be repeated. The buffer holds
// only bytes that have come, never what a prefix promises. One thread may read while another
// writes.
class FrameStream {
 public:
  explicit FrameStream(os::Socket socket) : socket_(std::move(socket)) {}

  const os::Socket& socket() const { return socket_; }

  // The peer's credentials as the handshake checked them, which a local socket's kernel fixes at
  // its connect; none before that check. With them, whether the peer was of this process's own
  // effective account then, not root acting as it.
  const std::optional<os::PeerCredentials>& checked_peer() const { return checked_peer_; }
  bool checked_peer_is_own() const { return checked_peer_is_own_; }
  void set_checked_peer(const os::PeerCredentials& peer, bool is_own) {
    checked_peer_ = peer;
    checked_peer_is_own_ = is_own;
  }

  // Fails with timed_out, though only after a look at what has already come; with unexpected_eof
  // when the peer has closed, even between frames; and with invalid_data for a frame that is too
  // large or no envelope. Give the connection up after any failure but the first.
  Result<Envelope> read_frame(os::Deadline deadline = os::Deadline::never());

  // A frame that is too large is invalid_data, and none of it is written. After any other failure
  // a part may be.
  Result<> write_frame(const Frame& frame, os::Deadline deadline = os::Deadline::never()) const;
  // The same for a raw frame, written from its parts: its bytes are not copied into a Frame first.
  Result<> write_raw(const RawBody& body, os::Deadline deadline = os::Deadline::never()) const;

  // For a thread that both reads and writes: while the socket is full this takes in what the peer
  // sends, for the peer may not read on until it has got rid of that. It times out when no byte has
  // gone for `patience`. Writing ends for good when a frame is left half sent.
  Result<> write_while_receiving(const Frame& frame, os::Duration patience);
  // The same for two frames, which go out in one write while the socket has room: a peer that
  // waits for the second wakes once, to both.
  Result<> write_while_receiving(const Frame& first, const Frame& second, os::Duration patience);

  // For waiting in a poll of one's own: the socket does not show what is already buffered.
  // Whether read_frame would return without touching the socket.
  bool has_frame() const;
  // Buffers the next bytes that come. Fails as read_frame does.
  Result<> receive(os::Deadline deadline);

 private:
  std::string_view unread() const { return std::string_view(buffer_).substr(consumed_); }
  void consume(std::size_t count);
  // How much of the next frame has still to come, when that is more than one read's worth.
  std::size_t missing_of_large_frame() const;
  Result<> receive_into(std::size_t missing, os::Deadline deadline);
  Result<> wait_for_room(os::Deadline deadline);
  Result<> send_while_receiving(std::span<std::string_view> rest, os::Duration patience);

  os::Socket socket_;
  std::optional<os::PeerCredentials> checked_peer_;
  bool checked_peer_is_own_ = false;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace kiv::ipc
