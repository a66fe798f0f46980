// An endpoint's thread: it carries packets between the paths and the sessions, and runs the dials.
#pragma once

#include <poll.h>

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "link/transport/lookup/hint_source.h"
#include "link/transport/path/datagram_path.h"
#include "link/transport/quic/dial.h"
#include "link/transport/quic/front_desk.h"
#include "link/transport/quic/session.h"

namespace kiv::transport {

class PacketLoop {
 public:
  // `desk` must outlive it.
  PacketLoop(FrontDesk& desk, SessionContext context, Paths paths, HintSources sources);
  PacketLoop(const PacketLoop&) = delete;
  PacketLoop& operator=(const PacketLoop&) = delete;
  // Fails all that is still pending.
  ~PacketLoop();

  // Until the desk's `dials` are closed. Then it closes every connection.
  void run();

 private:
  os::Instant next_due() const;
  // Until a descriptor is ready, or the next timer is due (false).
  bool wait();
  void go_on();
  std::optional<ReadyQueue::Token> help();
  void serve_descriptors();
  void serve_requests();
  void receive(const Route& route, std::string_view packet);
  Session* admit(RoutingKey key, const Route& route, std::string_view packet);
  void try_hints(Dial& dial, const NodeAddr& hints);
  void try_relays_in_use(Dial& dial);
  void advance_dials();
  void flush_sessions();
  void check_paths_beside(const Session& silent);

  FrontDesk& desk_;
  const Paths paths_;
  const HintSources sources_;
  SessionContext context_;
  // The desk's descriptor, then each path's, then those of the sources.
  std::vector<pollfd> watched_;
  std::map<RoutingKey, std::shared_ptr<Session>> sessions_;
  // The sessions that peers have begun most recently, oldest first.
  std::deque<RoutingKey> admitted_;
  std::list<Dial> dials_;
  // When the loop wakes unless a descriptor wakes it first.
  os::Instant sleeping_until_ = os::Instant::max();
};

}  // namespace kiv::transport
