#include "service/dispatch/worker.h"

#include <thread>

#include "base/os/testing/results.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::dispatch {
namespace {

using Kind = DispatchOutcome::Kind;

// A broker of an older release says it with the text alone.
TEST(Worker, TellsAStreamThatTheDaemonNoLongerHoldsByTheBrokersRefusal) {
  using enum ipc::Refusal;
  const std::pair<ipc::ErrorEvent, Kind> cases[] = {
      {{"no such stream 5", no_such_stream}, Kind::gone},
      {{"no such stream 5"}, Kind::gone},
      {{"no such stream 5", other}, Kind::failed},
      {{"stream 5: not now"}, Kind::failed},
  };
  for (const auto& [refusal, kind] : cases) {
    ipc::testing::FakeBroker broker;
    std::optional<ipc::BrokerClient> held = broker.connect();
    std::thread answering([&] {
      EXPECT_TRUE(broker.receive().is<ipc::NetStreamOpenerReq>());
      broker.send(refusal);
    });
    const WorkerReport report = Worker(broker.socket_name(), {}).run({.stream_id = 5}, {}, held);
    answering.join();
    EXPECT_EQ(report.outcome.kind, kind) << refusal.message;
    EXPECT_EQ(report.family, std::nullopt);
  }
}

}  // namespace
}  // namespace kiv::dispatch
