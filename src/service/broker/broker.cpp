#include "service/broker/broker.h"

#include "base/os/output.h"
#include "base/os/thread.h"
#include "link/ipc/accept_loop.h"
#include "link/ipc/daemon_files.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/broker/own_kinds.h"

namespace kiv::broker {

Result<std::shared_ptr<Broker>> Broker::bind(const Home& home, const BrokerOptions& options) {
  os::Listener listener = KIV_TRY(os::Listener::bind_abstract(ipc::broker_socket_name(home)));
  auto journal = KIV_TRY(ipc::EffectJournal::open(ipc::effect_journal_path(home)));
  return std::shared_ptr<Broker>(
      new Broker(home, options, std::move(listener), std::move(journal)));
}

Broker::Broker(Home home, const BrokerOptions& options, os::Listener listener,
               std::unique_ptr<ipc::EffectJournal> journal)
    : home_(std::move(home)),
      options_(options),
      listener_(std::move(listener)),
      journal_(std::move(journal)),
      sessions_(options.clock),
      bring_ups_(options.clock) {
  add_own_kinds(kinds_);
}

void Broker::serve() {
  const Result<> served = ipc::accept_loop(
      listener_, stop_, "broker-conn",
      [self = shared_from_this()](os::Socket socket) { self->handle_conn(std::move(socket)); });
  if (!served) os::report("ACCEPT_FAIL:broker-conn: {}", served.error());
}

void Broker::handle_conn(os::Socket socket) {
  Client client(*this, std::make_shared<ipc::BrokerConn>(std::move(socket)));
  client.conn()->describe("role=brain");
  ipc::FrameStream& stream = client.conn()->stream();
  if (!ipc::recv_hello(stream)) return;

  // Whatever a handler throws, the connection's seats and streams are given up.
  const Result<> served = os::catch_fault([&] {
    while (auto request = stream.read_frame()) kinds_.dispatch(client, *request);
  });
  if (!served) os::report("BROKER_CONN_FAULT: conn={} {}", client.conn()->id(), served.error());
  kinds_.close(client);
}

}  // namespace kiv::broker
