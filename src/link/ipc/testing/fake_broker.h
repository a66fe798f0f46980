// A broker whose part the test plays by hand.
#pragma once

#include <optional>
#include <string>

#include "link/ipc/broker_client.h"

namespace kiv::ipc::testing {

// A name that no other test is using.
std::string unique_socket_name();

// Talks to one client at a time. Replies can be sent before the call that waits for them, so most
// tests need no second thread. Any failure in its functions fails the test.
class FakeBroker {
 public:
  explicit FakeBroker(std::string socket_name = unique_socket_name());

  const std::string& socket_name() const { return socket_name_; }

  // Makes a client, with a generous call bound, and accepts it.
  BrokerClient connect(PumpTrace trace = PumpTrace::quiet);
  // Accepts a client that somebody else makes.
  void accept();
  // The same, for a client of the test's own, beside the one above.
  FrameStream accept_another();
  void hang_up() { client_.reset(); }

  FrameStream& client() { return client_.value(); }
  void send(const Frame& frame);
  Envelope receive();

 private:
  std::string socket_name_;
  os::Listener listener_;
  std::optional<FrameStream> client_;
};

}  // namespace kiv::ipc::testing
