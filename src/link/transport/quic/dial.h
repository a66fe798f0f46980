// A dial: a race between handshakes with every address that is hinted or found.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "link/transport/lookup/hint_source.h"
#include "link/transport/quic/front_desk.h"
#include "link/transport/quic/session.h"

namespace kiv::transport {

class Dial {
 public:
  // `sources` must outlive it.
  Dial(std::shared_ptr<DialRequest> request, const HintSources& sources);
  Dial(const Dial&) = delete;
  Dial& operator=(const Dial&) = delete;
  // Calls off the handshakes that have not won.
  ~Dial();

  const Peer& expected() const { return request_->expected; }
  // Whether the hint is for this node, new, and not one too many. It is then taken as tried.
  bool takes(const NodeId& id, const TransportAddr& hint);
  void add_attempt(std::shared_ptr<Session> session) { attempts_.push_back(std::move(session)); }

  // When to call `advance` at the latest.
  os::Instant due() const;
  // Looks at its handshakes, and asks the sources again. True once it is over: the caller has the
  // outcome, or has given up.
  bool advance();

 private:
  // None while the race is open.
  std::optional<Result<Connection>> outcome();
  void ask_sources();

  const std::shared_ptr<DialRequest> request_;
  const HintSources& sources_;
  std::set<TransportAddr> tried_;
  std::vector<std::shared_ptr<Session>> attempts_;
  Error last_error_{ErrorKind::not_found, "no address found for the node id"};

  os::Deadline search_ends_;
  // Known addresses that have not answered by then are taken as stale.
  os::Deadline stale_;
  os::Deadline next_question_;
  os::Duration question_gap_;
};

}  // namespace kiv::transport
