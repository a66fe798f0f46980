/*
 * Plays the broker's end of a connection on the test's own thread: connect() or accept() stores
 * the accepted stream, and send() and receive() then work on it, so one of the first two has to
 * come before them.
 */
#include "link/ipc/testing/fake_broker.h"

#include "base/crypto/random.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/ipc/handshake.h"

namespace kiv::ipc::testing {

using os::testing::must;
using os::testing::patience;

std::string unique_socket_name() { return "kiv-test-" + crypto::mint_uuid_v4(); }

FakeBroker::FakeBroker(std::string socket_name)
    : socket_name_(std::move(socket_name)),
      listener_(must(os::Listener::bind_abstract(socket_name_))) {}

BrokerClient FakeBroker::connect(PumpTrace trace) {
  BrokerClient connected = must(BrokerClient::connect_bounded(socket_name_, patience, trace));
  // The client is connected before its connection is accepted, so connect_bounded() must return
  // without waiting for an answer.
  accept();
  return connected;
}

void FakeBroker::accept() { client_.emplace(accept_another()); }

FrameStream FakeBroker::accept_another() {
  FrameStream another(must(listener_.accept(patience)));
  must(recv_hello(another, Role::brain, patience));
  return another;
}

void FakeBroker::send(const Frame& frame) { must(client().write_frame(frame, patience)); }

Envelope FakeBroker::receive() { return must(client().read_frame(patience)); }

}  // namespace kiv::ipc::testing
