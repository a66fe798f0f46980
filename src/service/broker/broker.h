// The broker: the part of the daemon that owns every pseudo-terminal and serves the broker socket.
//
// Threads
//
//   broker-conn     one for each connection while it asks: answers its requests one at a time,
//                   and ends, or waits for another connection, once it has asked nothing for a
//                   second (until then one thread of the process waits for them all)
//   pty-drain       one for the daemon; reads every session's output into its OutputLog
//   session-input   one for each session while records wait; feeds the InputWriter's queue to
//                   the terminal
//   session-exit    one for each session whose program has ended (until then one thread of the
//                   process waits for them all); reaps it, then ends the session
//   session-inject  one for each translation program; types messages through the InputWriter
//   session-outbox  one for each controller and viewer; writes its Outbox to its connection
//
// Each waits on one thing only and wakes for nothing else, so a program that does not read, or a
// client that does not, holds up the one thread that serves it. None is joined: each holds a share
// of all that it touches, which may outlive what it belongs to (session.h says who shares what).
// What no thread touches has one owner, and is held as a value, a unique_ptr or a reference.
//
// Locks, in the order in which they are taken
//
//   1. An endpoint's turn (Seats::Turn). Whoever changes who is attached to a session holds it from
//      the decision until the perch's record says so. Of the three it alone is held across file
//      I/O. Input never takes it, and output only to unseat a client that has fallen behind.
//   2. A session's OutputLog. Every chunk passes through it, so nothing under it may wait.
//   3. An Outbox. Its writer takes no other lock of the broker's.
//
// All else (SessionTable, InputWriter, ReceiptBook, BringUps, Coordinator) locks itself
// inside each call and takes none of the three meanwhile. A session's Translator and InjectFloor do
// the same, and each stands above its InputWriter. No lock is held while a socket or a terminal is
// waited for: a key and its echo are written by the thread that has them only when that takes no
// waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/os/clock.h"
#include "base/os/socket.h"
#include "base/os/stop_flag.h"
#include "core/home/home.h"
#include "link/ipc/effect_journal.h"
#include "service/broker/alarms.h"
#include "service/broker/bring_ups.h"
#include "service/broker/coordinator.h"
#include "service/broker/kind_table.h"
#include "service/broker/seats.h"
#include "service/broker/session_table.h"

namespace kiv::broker {

struct BrokerOptions {
  std::size_t ring_capacity = 4096;  // In chunks, for each session.
  const os::Clock& clock = os::system_clock();
  // A connection that asks nothing for this long holds no thread until it asks again.
  os::Duration idle_before_rest = std::chrono::seconds(1);
};

// Shared by its maker and by each thread that serves it, each of which holds a share until it ends.
//
//   auto broker = KIV_TRY(Broker::bind(home));
//   nethost::add_net_kinds(broker->kinds(), host);
//   KIV_TRY(broker->serve());
class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Takes the home's broker socket and opens its effect journal. Fails with address_in_use while
  // another daemon of that home runs. Clients can connect from now on, and wait for serve().
  static Result<std::shared_ptr<Broker>> bind(const Home& home, const BrokerOptions& options = {});

  // Holds the session and control kinds already. Add others before serve(), and not after.
  KindTable& kinds() { return kinds_; }

  // Accepts connections from the process's waiting thread until stop(), and returns at once.
  Result<> serve();
  // Connections and sessions go on, and keep the broker alive.
  void stop() { stop_.stop(); }
  const os::StopFlag& stop_flag() const { return stop_; }

  // The rest is for handlers, and for any other thread of the daemon.

  const Home& home() const { return home_; }
  const os::Clock& clock() const { return options_.clock; }
  std::size_t ring_capacity() const { return options_.ring_capacity; }
  ipc::EffectJournal& journal() { return *journal_; }
  SessionTable& sessions() { return sessions_; }
  StampSlots& stamp_slots() { return stamp_slots_; }
  BringUps& bring_ups() { return bring_ups_; }
  Coordinator& coordinator() { return coordinator_; }
  Alarms& alarms() { return alarms_; }

  // For a client that holds its seat itself: called on its connection's thread when it takes
  // control of an endpoint's session, and when it gives control up, or ends while it holds it, but
  // not when another takes it over. Set them before serve().
  using ControlHook = std::function<void(const std::string& endpoint)>;
  void on_control_change(ControlHook taken, ControlHook dropped) {
    control_taken_ = std::move(taken);
    control_dropped_ = std::move(dropped);
  }
  void control_taken(const std::string& endpoint) const {
    if (control_taken_) control_taken_(endpoint);
  }
  void control_dropped(const std::string& endpoint) const {
    if (control_dropped_) control_dropped_(endpoint);
  }

 private:
  Broker(Home home, const BrokerOptions& options, os::Listener listener,
         std::unique_ptr<ipc::EffectJournal> journal);

  void handle_conn(os::Socket socket);
  void read_requests(std::shared_ptr<Client> client);

  const Home home_;
  const BrokerOptions options_;
  const os::Listener listener_;
  const std::unique_ptr<ipc::EffectJournal> journal_;
  KindTable kinds_;
  SessionTable sessions_;
  StampSlots stamp_slots_;
  BringUps bring_ups_;
  Coordinator coordinator_;
  Alarms alarms_;
  ControlHook control_taken_;
  ControlHook control_dropped_;
  os::StopFlag stop_;
};

}  // namespace kiv::broker
