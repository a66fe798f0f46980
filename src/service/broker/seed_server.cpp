#include "service/broker/seed_server.h"

#include <map>
#include <mutex>
#include <string>

#include "link/ipc/accept_loop.h"
#include "link/ipc/broker_conn.h"
#include "link/ipc/handshake.h"
#include "link/ipc/seed_messages.h"

namespace kiv::broker {
namespace {

class SeedRegistry {
 public:
  void put(const home::Seed& seed) {
    const std::scoped_lock lock(mutex_);
    seeds_.insert_or_assign(seed.parent_pid, seed);
  }

  std::optional<home::Seed> take(os::Pid parent_pid) {
    const std::scoped_lock lock(mutex_);
    auto entry = seeds_.extract(parent_pid);
    if (!entry) return std::nullopt;
    return std::move(entry.mapped());
  }

 private:
  std::mutex mutex_;
  std::map<os::Pid, home::Seed> seeds_;
};

ipc::Frame seed_result(std::optional<home::Seed> seed) {
  return ipc::Frame(ipc::seed_result_kind, home::SeedResult{std::move(seed)});
}

Result<> reply(const ipc::FrameStream& stream, const ipc::Frame& frame) {
  return stream.write_frame(frame, ipc::client_write_bound());
}

}  // namespace

// What the connections' threads use.
class SeedServer::Shared {
 public:
  Result<> handle_conn(ipc::FrameStream stream) {
    KIV_TRY(ipc::recv_hello(stream));
    while (true) {
      ipc::Envelope request = KIV_TRY(stream.read_frame());
      if (request.is<ipc::StopReq>()) break;
      const auto entry = handlers.find(request.kind);
      if (entry != handlers.end()) KIV_TRY(reply(stream, KIV_TRY(entry->second(request))));
    }
    KIV_TRY(reply(stream, ipc::Stopping{}));
    stop.stop();
    return {};
  }

  std::map<std::string, Handler, std::less<>> handlers;
  SeedRegistry seeds;
  os::StopFlag stop;
};

SeedServer::SeedServer(os::Listener listener)
    : listener_(std::move(listener)), shared_(std::make_shared<Shared>()) {
  SeedRegistry& seeds = shared_->seeds;
  on(ipc::Ping::frame_kind, [](ipc::Envelope&) { return ipc::Frame(ipc::Pong{}); });
  on(ipc::seed_put_kind, [&seeds](ipc::Envelope& request) -> Result<ipc::Frame> {
    home::Seed seed = KIV_TRY(request.take<home::Seed>());
    seeds.put(seed);
    return seed_result(std::move(seed));
  });
  on(ipc::TakeReq::frame_kind, [&seeds](ipc::Envelope& request) -> Result<ipc::Frame> {
    return seed_result(seeds.take(KIV_TRY(request.take<ipc::TakeReq>()).parent_pid));
  });
}

Result<SeedServer> SeedServer::bind(std::string_view socket_name) {
  return SeedServer(KIV_TRY(os::Listener::bind_abstract(socket_name)));
}

void SeedServer::on(std::string_view kind, Handler handler) {
  shared_->handlers.emplace(kind, std::move(handler));
}

Result<> SeedServer::serve() {
  const os::Listener listener = std::exchange(listener_, std::nullopt).value();
  return ipc::accept_loop(listener, shared_->stop, "seed-conn",
                          [shared = shared_](os::Socket socket) {
                            std::ignore = shared->handle_conn(ipc::FrameStream(std::move(socket)));
                          });
}

void SeedServer::stop() const { shared_->stop.stop(); }

}  // namespace kiv::broker
