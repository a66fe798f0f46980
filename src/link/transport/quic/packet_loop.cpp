#include "link/transport/quic/packet_loop.h"

#include <algorithm>

#include "base/os/poll.h"
#include "base/os/thread.h"

namespace kiv::transport {
namespace {

using Phase = Session::Phase;

// Anybody can begin a handshake. One that is still unfinished after this many more is given up.
constexpr std::size_t most_handshakes = 256;

constexpr os::Instant at_once{};

}  // namespace

PacketLoop::PacketLoop(FrontDesk& desk, SessionContext context, Paths paths, HintSources sources)
    : desk_(desk),
      paths_(std::move(paths)),
      sources_(std::move(sources)),
      context_(std::move(context)) {
  const auto watch = [&](os::FdRef fd) { watched_.push_back({.fd = fd.get(), .events = POLLIN}); };
  watch(desk_.requests->fd());
  for (const auto& path : paths_) watch(path->fd());
  for (const auto& source : sources_) {
    for (const os::FdRef fd : source->fds()) watch(fd);
  }
}

PacketLoop::~PacketLoop() {
  desk_.accepted.close();
  desk_.dials.close();
  while (const auto request = desk_.dials.receive(at_once)) (*request)->outcome.close();
}

// The loop holds its turn but while it waits, when a user's thread may take it to serve its own
// requests (`help`): a key then goes out without waiting for the loop to wake.
void PacketLoop::run() {
  std::unique_lock turn = desk_.requests->take_turn();
  desk_.requests->serve_in_turn([this] { return help(); });
  while (!desk_.dials.closed()) {
    sleeping_until_ = next_due();
    turn.unlock();
    const bool ready = wait();
    turn.lock();
    if (ready) serve_descriptors();
    go_on();
  }
  desk_.requests->serve_in_turn(nullptr);
  for (const auto& [key, session] : sessions_) {
    session->serve_requests();
    session->flush();
    session->close({});
  }
}

// A connection's timers fire every few seconds at most while it is idle, and a handshake grows
// the stack by tens of kilobytes: what it grew is given back once nothing came for a while.
bool PacketLoop::wait() {
  const os::Deadline kept_until = os::stack_kept_between_jobs;
  if (os::poll(watched_, std::min<os::Instant>(sleeping_until_, kept_until.at())).value_or(false))
    return true;
  if (sleeping_until_ <= os::now()) return false;
  os::release_stack_below();
  return os::poll(watched_, sleeping_until_).value_or(false);
}

void PacketLoop::go_on() {
  flush_sessions();
  advance_dials();
  if (context_.traversal) context_.traversal->advance(os::now());
}

// What the loop would do for the requests on waking; the packets that come meanwhile wait for it.
// A timer that the sending has brought forward wakes it, and so does the end of the dials: only
// the loop ends itself, and the ring that told of it may have been among the requests served here.
std::optional<ReadyQueue::Token> PacketLoop::help() {
  serve_requests();
  go_on();
  if (desk_.dials.closed() || next_due() < sleeping_until_) return FrontDesk::ring_token;
  return std::nullopt;
}

os::Instant PacketLoop::next_due() const {
  os::Instant due = os::Instant::max();
  for (const auto& [key, session] : sessions_) due = std::min(due, session->due());
  if (context_.traversal) due = std::min(due, context_.traversal->due());
  for (const Dial& dial : dials_) due = std::min(due, dial.due());
  return due;
}

void PacketLoop::serve_descriptors() {
  const auto is_ready = [](const pollfd& watched) { return watched.revents != 0; };
  auto next = watched_.begin();
  if (is_ready(*next++)) serve_requests();
  for (const auto& path : paths_) {
    if (!is_ready(*next++)) continue;
    path->receive([this](const Route& route, std::string_view packet) { receive(route, packet); });
  }
  if (std::none_of(next, watched_.end(), is_ready)) return;
  for (const auto& source : sources_) {
    for (const NodeAddr& hints : source->receive()) {
      for (Dial& dial : dials_) try_hints(dial, hints);
    }
  }
}

void PacketLoop::serve_requests() {
  for (const RoutingKey key : desk_.requests->take(at_once)) {
    if (const auto found = sessions_.find(key); found != sessions_.end()) {
      found->second->serve_requests();
    }
  }
  while (const auto request = desk_.dials.receive(at_once)) {
    Dial& dial = dials_.emplace_back(*request, sources_);
    try_hints(dial, (*request)->addr);
    for (const auto& source : sources_) {
      if (auto found = source->remembered((*request)->addr.id)) try_hints(dial, *found);
    }
    try_relays_in_use(dial);
  }
}

void PacketLoop::receive(const Route& route, std::string_view packet) {
  if (context_.traversal) {
    const Traversal::Taken taken = context_.traversal->take(route, packet);
    if (taken.punched) {
      if (const auto found = sessions_.find(*taken.punched); found != sessions_.end()) {
        found->second->punched(route);
      }
    }
    if (taken.consumed) return;
  }
  const auto key = routing_key_of(packet);
  if (!key) return;
  const auto found = sessions_.find(*key);
  Session* session = found != sessions_.end() ? found->second.get() : admit(*key, route, packet);
  if (session == nullptr) return;

  const Phase before = session->phase();
  session->receive(route, packet);
  if (before != Phase::handshaking || session->phase() != Phase::established) return;
  if (session->side() == Side::acceptor) {
    desk_.accepted.offer(session->connection());
  } else {
    // Before a rival gets as far, so that the peer sees one connection and not several.
    advance_dials();
  }
}

Session* PacketLoop::admit(RoutingKey key, const Route& route, std::string_view packet) {
  if (context_.farewells.answer(key)) return nullptr;
  const auto session = Session::answer(context_, route, key, packet);
  if (!session) return nullptr;
  if (admitted_.size() == most_handshakes) {
    const auto oldest = sessions_.find(admitted_.front());
    if (oldest != sessions_.end() && oldest->second->phase() == Phase::handshaking) {
      oldest->second->close({});
    }
    admitted_.pop_front();
  }
  admitted_.push_back(key);
  return (sessions_[key] = *session).get();
}

void PacketLoop::try_hints(Dial& dial, const NodeAddr& hints) {
  for (const TransportAddr& hint : hints.addrs) {
    if (!dial.takes(hints.id, hint)) continue;
    for (const auto& path : paths_) {
      const auto route = path->route_to(hint);
      if (!route) continue;
      if (const auto session = Session::dial(context_, *route, dial.expected())) {
        sessions_[(*session)->key()] = *session;
        dial.add_attempt(*session);
      }
    }
  }
}

// A record may name only a path that a punch opened, and that may have closed since. The relay
// that carries, or carried, another connection to the node is worth a try beside it.
void PacketLoop::try_relays_in_use(Dial& dial) {
  if (!context_.traversal) return;
  for (const auto& [key, session] : sessions_) {
    const auto relayed = session->relayed_peer();
    if (relayed && relayed->id == dial.expected().key.node_id()) try_hints(dial, *relayed);
  }
}

void PacketLoop::advance_dials() {
  dials_.remove_if([](Dial& dial) { return dial.advance(); });
}

void PacketLoop::flush_sessions() {
  const os::Instant now = os::now();
  std::vector<std::shared_ptr<Session>> silent;
  std::erase_if(sessions_, [&](const auto& entry) {
    Session& session = *entry.second;
    if (session.due() <= now) session.flush();
    if (session.phase() != Phase::ended) {
      if (session.take_silence()) silent.push_back(entry.second);
      return false;
    }
    if (context_.traversal) context_.traversal->forget(entry.first);
    return true;
  });
  for (const auto& quiet : silent) check_paths_beside(*quiet);
}

// Two nodes that dialed each other at once each hold both connections, and each may carry its
// traffic on the one that the other dialed, which only the other can move. Silence on one is news
// for the others along the same path.
void PacketLoop::check_paths_beside(const Session& silent) {
  for (const auto& [key, session] : sessions_) {
    if (session.get() == &silent || session->phase() != Phase::established) continue;
    if (session->peer_id() == silent.peer_id()) session->check_path(silent.route());
  }
}

}  // namespace kiv::transport
