#include "service/broker/broker.h"

#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/os/when_readable.h"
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

Result<> Broker::serve() {
  return ipc::accept_until(
      listener_, stop_, "broker-conn",
      [self = shared_from_this()](os::Socket socket) { self->handle_conn(std::move(socket)); });
}

void Broker::handle_conn(os::Socket socket) {
  auto client =
      std::make_shared<Client>(*this, std::make_shared<ipc::BrokerConn>(std::move(socket)));
  client->conn()->describe("role=brain");
  if (!ipc::recv_hello(client->conn()->stream())) return;
  read_requests(std::move(client));
}

// A connection that asks nothing for a while gives its thread up: the process's waiting thread
// starts another when the next request, or the end, comes. Until then its requests are read where
// the last one was, with no thread between.
void Broker::read_requests(std::shared_ptr<Client> client) {
  ipc::FrameStream& stream = client->conn()->stream();
  bool resting = false;
  // Whatever a handler throws, the connection's seats and streams are given up.
  const Result<> served = os::catch_fault([&] {
    while (true) {
      auto request = stream.read_frame(options_.idle_before_rest);
      if (request) {
        kinds_.dispatch(*client, *request);
        // A request that the peer sent past the one that ended the connection is read as before.
        if (client->has_ended() && !stream.has_frame()) return;
        continue;
      }
      if (request.error().kind != ErrorKind::timed_out) return;
      const os::FdRef fd = stream.socket().fd();
      resting = os::start_when_readable(fd, "broker-conn", [self = shared_from_this(), client] {
                  self->read_requests(client);
                }).has_value();
      if (resting) return;
    }
  });
  if (resting) return;
  if (!served) os::report("BROKER_CONN_FAULT: conn={} {}", client->conn()->id(), served.error());
  kinds_.close(*client);
}

}  // namespace kiv::broker
