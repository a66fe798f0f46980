// The daemon's end of the seed socket. It answers pings, agrees to stop, and keeps each session
// seed from the process that prepares the session until its listener takes it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/os/socket.h"
#include "link/ipc/frame.h"

namespace kiv::broker {

class SeedServer {
 public:
  // Gives the reply. A failure closes the connection without one. Handlers of different connections
  // run at once, and may outlive the server.
  using Handler = std::function<Result<ipc::Frame>(ipc::Envelope&)>;

  // Fails with address_in_use while another holds the name. Clients can connect from now on, and
  // wait for serve().
  static Result<SeedServer> bind(std::string_view socket_name);

  // Only before serve(). A request of a kind that has no handler is passed over in silence.
  void on(std::string_view kind, Handler handler);

  // Accepts on the calling thread until a client asks it to stop or stop() is called, and then lets
  // go of the socket. Call it once.
  Result<> serve();
  // From any thread, even before serve().
  void stop() const;

 private:
  class Shared;

  explicit SeedServer(os::Listener listener);

  std::optional<os::Listener> listener_;
  // The handlers, the seeds and the stop, shared with each connection's thread, which is not
  // joined and may outlive the server.
  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::broker
