// The relayed path: datagrams that a relay server of the user's carries, for peers that cannot
// reach each other directly. Its address is the one that the server holds for this end:
// "turn:203.0.113.1:49152".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "base/os/socket_addr.h"
#include "link/transport/path/datagram_path.h"
#include "link/transport/path/turn_url.h"

namespace kiv::transport {

// What holds for one relay server now: the address that it lends this end, or why it lends none.
struct RelayState {
  std::string server;  // "turn:HOST:PORT", as the user wrote it.
  std::optional<RelayUrl> allocation;
  std::string failure;  // Why there is no allocation: "the server did not answer", …
  // Why the allocation may be gone, while the server is being asked whether it still holds it:
  // "the server did not answer a refresh", …
  std::string doubt;

  bool operator==(const RelayState&) const = default;
};

// A relayed path that keeps an address on its server for as long as it lives. It refreshes the
// allocation, and makes it anew when a refresh is refused or goes unanswered (the server has
// restarted, or sees this end at another address since its router's changed) or when the first
// try failed, again and again with a growing pause. Meanwhile it lends no address. A refresh
// that is not answered at once, or a connection whose traffic through it goes unanswered, puts
// the allocation in doubt until the server answers; the latter has it refreshed at once.
class TurnRelay : public DatagramPath {
 public:
  virtual RelayState state() const = 0;
  // Has the server asked now, with a refresh, whether it holds the allocation still, and gives
  // the instant of asking, for `checked_state`. Many paths can be asked at once.
  virtual os::Instant check() = 0;
  // The state once the server has answered a refresh asked for at `asked` or later, or at the
  // deadline: an allocation that the server has not confirmed by then is in doubt.
  virtual RelayState checked_state(os::Instant asked, os::Deadline deadline) = 0;
};

// Is told, on the path's own thread, the address that a server named by its host was found at.
using ServerFound = std::function<void(const os::SocketAddr& server)>;
// Is told, on the path's own thread, that the address that the path lends has changed.
using LentChanged = std::function<void()>;

// Returned at once: the path asks for an address on its own thread, after looking up a server
// named by its host, and lends none until it has one. Fails only when no socket can be had.
Result<std::shared_ptr<TurnRelay>> keep_turn(const TurnServer& server, std::string url,
                                             ServerFound found = {}, LentChanged changed = {});

// Asks the server for an address, and keeps it until the path is dropped. Fails when the server
// does not answer before the deadline, or refuses.
Result<std::shared_ptr<DatagramPath>> allocate_turn(TurnServer server, os::Deadline deadline);

}  // namespace kiv::transport
