// One attempt at one inbound stream: reading its first line, and running the server of its family.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/dispatch/family_table.h"
#include "service/dispatch/outcome.h"

namespace kiv::dispatch {

// A client whose calls have a bound. It keeps trying for three seconds.
Result<ipc::BrokerClient> connect(std::string_view socket_name);

// A fault that tests ask for through the environment: it strikes that many times.
class Valve {
 public:
  explicit Valve(std::uint64_t strikes) : left_(strikes) {}
  bool strikes();

 private:
  std::atomic<std::uint64_t> left_;
};

// For any number of threads.
class Worker {
 public:
  Worker(std::string socket_name, FamilyTable families);

  // A served stream is retired here, unless it is an attachment. `on_attach` is called before the
  // attach server is. `held` is the thread's connection from its last stream, if it kept one, and
  // is left holding this one when it is fit for the next.
  WorkerReport run(const ipc::NetStreamInfo& info, const std::function<void()>& on_attach,
                   std::optional<ipc::BrokerClient>& held);

 private:
  WorkerReport serve_on(ipc::BrokerClient& broker, const ipc::NetStreamInfo& info,
                        const std::function<void()>& on_attach);
  Result<std::string> first_line(ipc::BrokerClient& broker, const ipc::NetStreamInfo& info) const;
  // `retired` tells whether the stream was retired on the server's connection.
  DispatchOutcome serve(InboundStream& stream, StreamFamily family, bool& retired) const;

  const std::string socket_name_;
  const FamilyTable families_;
  Valve transient_valve_;
  Valve busy_valve_;
  Valve registry_valve_;
};

}  // namespace kiv::dispatch
