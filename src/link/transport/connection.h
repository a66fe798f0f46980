// A connection to a peer that has proved its key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "core/protocol/identity.h"
#include "link/transport/node_addr.h"
#include "link/transport/stream.h"

namespace kiv::transport {

class Handoff;

// A path whose peer leaves what was sent along it unanswered this long may have been lost: a
// relay server that restarted, a router that forgot its mapping. On a path whose round trip is
// slow, the wait is three of the connection's probe timeouts, which covers a lost packet and a
// lost probe.
inline constexpr os::Duration in_doubt_after = std::chrono::seconds(1);

// Why a connection ended.
struct Closure {
  enum class Cause {
    closed_here,
    closed_by_peer,
    timed_out,  // The peer fell silent.
    failed,     // The transport gave up, on either side.
  };

  Cause cause = Cause::closed_here;
  std::uint64_t code = 0;  // As given to Connection::close.
  std::string reason;      // The same, or what failed. A peer can put any bytes here.

  // Of kind connection_aborted, and fit to show: "closed by peer: pairing busy (code 1)".
  Error error() const;

  bool operator==(const Closure&) const = default;
};

// A handle: copies share the connection, and any threads may use them. When the last handle and the
// last stream half have gone, it delivers what was written and closes with code 0. It never
// outlives its endpoint.
//
// A wait fails with timed_out at its deadline, and with `0s` only looks.
class Connection {
 public:
  explicit Connection(std::shared_ptr<Handoff> handoff);

  const protocol::PublicKey& remote_key() const;
  NodeId remote_id() const { return remote_key().node_id(); }
  const std::string& alpn() const;
  // Whether this end dialed it, rather than accepted it.
  bool dialed_here() const;

  // Waits only while the peer allows no more streams. The peer learns of the stream when it is
  // first written to or finished.
  Result<Stream> open_bi(os::Deadline deadline) const;
  // The next stream that the peer opened, even if the connection has ended since.
  Result<Stream> accept_bi(os::Deadline deadline) const;

  // Whether the peer acknowledges, before the deadline, something that is sent it now. A peer
  // whose node has restarted or gone away falls silent, and nothing may have told this end yet.
  // False once the connection has ended, and at once where the peer has left this end unanswered
  // so long that nothing more can be sent it until the transport's backed-off timer fires.
  bool answers(os::Deadline deadline) const;
  // The same in two halves, so that many connections can be asked at once: `ask_answer` sends the
  // peer something now, and `answered` waits until the deadline for it to acknowledge that.
  struct Asked {
    std::uint64_t probe = 0;
  };
  Asked ask_answer() const;
  bool answered(Asked asked, os::Deadline deadline) const;
  // Whether the peer has acknowledged something that this end sent within the last `span`: it
  // heard this end then, and this end heard it.
  bool answered_within(os::Duration span) const;
  // When the peer last acknowledged something that this end sent; the clock's start if never.
  os::Instant last_answered() const;
  // How long the peer has left what this end sent it unanswered, once that is `in_doubt_after`
  // or more (longer on a slow path); none while it answers, and once the connection has ended.
  std::optional<os::Duration> unanswered_for() const;

  // Ends it at once: every wait on it fails, and bytes on their way may be lost.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits for the end; none at the deadline. It is known by the time that anything fails for it.
  std::optional<Closure> closed(os::Deadline deadline) const;

  // Posts the token whenever accept_bi would not wait, as RecvHalf::notify does for reads.
  void notify(std::shared_ptr<ReadyQueue> queue, std::uint64_t token) const;

 private:
  friend NodeAddr conn_remote_addr(const Connection& connection);

  std::shared_ptr<Handoff> handoff_;
};

// The peer's id, and the address that its packets last came from.
NodeAddr conn_remote_addr(const Connection& connection);

}  // namespace kiv::transport
