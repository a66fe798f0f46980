// What a handler is given: the connection that asked, and through it the broker.
#pragma once

#include <any>
#include <list>
#include <memory>
#include <tuple>
#include <utility>

#include "link/ipc/broker_conn.h"

namespace kiv::broker {

class Broker;

// The writing side of a connection. Any thread may keep a copy and send events through it; the
// socket closes when the last copy goes.
using Conn = std::shared_ptr<ipc::BrokerConn>;

// Lives as long as the connection is read, and belongs to the thread that reads it.
class Client {
 public:
  Client(Broker& broker, Conn conn) : broker_(broker), conn_(std::move(conn)) {}

  Broker& broker() const { return broker_; }
  const Conn& conn() const { return conn_; }

  // A failed write retires the connection, so there is nothing to do about it.
  void reply(const ipc::Frame& frame) const { std::ignore = conn_->write(frame); }

  // Nothing is read or written past this: both directions are shut, and once the handler returns
  // the connection is closed without a wait for the peer's end.
  void end() {
    ended_ = true;
    conn_->stream().socket().shutdown();
  }
  bool has_ended() const { return ended_; }

  // What a family of kinds remembers of this connection, in a type of its own: made on first use,
  // and there for the family's close hook.
  template <class State>
  State& state() {
    for (std::any& held : states_) {
      if (auto* found = std::any_cast<State>(&held)) return *found;
    }
    return states_.emplace_back().emplace<State>();
  }

 private:
  Broker& broker_;
  const Conn conn_;
  bool ended_ = false;
  std::list<std::any> states_;
};

}  // namespace kiv::broker
