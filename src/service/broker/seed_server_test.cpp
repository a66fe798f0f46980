#include "service/broker/seed_server.h"

#include "base/os/testing/results.h"
#include "base/os/thread.h"
#include "link/ipc/handshake.h"
#include "link/ipc/seed_client.h"
#include "link/ipc/seed_messages.h"
#include "link/ipc/testing/fake_broker.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using ipc::Frame;
using os::testing::FailsWith;
using os::testing::must;

class SeedSocket : public ::testing::Test {
 protected:
  SeedSocket() {
    server.on("echo", [](ipc::Envelope& request) { return Frame("echoed", request.payload); });
    serving = must(os::Thread::start("seed", [this] { EXPECT_TRUE(server.serve()); }));
  }
  ~SeedSocket() override { server.stop(); }

  const std::string name = ipc::testing::unique_socket_name();
  SeedServer server = must(SeedServer::bind(name));
  os::Thread serving;
};

TEST_F(SeedSocket, TheLatestSeedOfAParentIsTakenOnce) {
  const home::Seed latest{7, "second", std::nullopt, "2"};
  must(ipc::put_seed(name, {7, "first", "/work", "1"}));
  must(ipc::put_seed(name, latest));

  EXPECT_EQ(must(ipc::take_seed(name, 8)), std::nullopt);
  EXPECT_EQ(must(ipc::take_seed(name, 7)), latest);
  EXPECT_EQ(must(ipc::take_seed(name, 7)), std::nullopt);
}

TEST_F(SeedSocket, AnswersInOrderAndPassesOverUnknownKinds) {
  ipc::FrameStream stream = must(ipc::connect_local(name, 20s));
  for (const Frame& request :
       {Frame("ping"), Frame("novel"), Frame(ipc::TakeReq{1}), Frame("echo", json::Value(5))}) {
    must(stream.write_frame(request));
  }
  for (const char* expected : {"pong null", "seed_result {}", "echoed 5"}) {
    const ipc::Envelope reply = must(stream.read_frame(20s));
    EXPECT_EQ(reply.kind + " " + json::write(reply.payload), expected);
  }
}

TEST_F(SeedSocket, ABadClientLosesOnlyItsOwnConnection) {
  for (const char* kind : {"seed_put", "seed_take"}) {
    EXPECT_THAT(ipc::seed_exchange(name, Frame(kind), 20s), FailsWith(ErrorKind::unexpected_eof));
  }
  ipc::FrameStream no_hello(must(os::Socket::connect_abstract(name, 20s)));
  must(no_hello.write_frame(ipc::StopReq{}));
  EXPECT_THAT(no_hello.read_frame(20s), FailsWith(ErrorKind::unexpected_eof));
  EXPECT_TRUE(ipc::ping(name, 20s));
}

TEST_F(SeedSocket, AStopFreesTheNameThoughAClientStays) {
  const ipc::FrameStream idle = must(ipc::connect_local(name, 20s));
  EXPECT_THAT(SeedServer::bind(name), FailsWith(ErrorKind::address_in_use));

  must(ipc::request_stop(name));

  EXPECT_THAT(ipc::request_stop(name), FailsWith(ErrorKind::connection_refused));
  EXPECT_TRUE(SeedServer::bind(name));
}

TEST(SeedClient, DoesNotTakeAWedgedDaemonForAStoppedOne) {
  ipc::testing::FakeBroker wedged;
  const os::Thread agreeing = must(os::Thread::start("wedged", [&] {
    wedged.accept();
    wedged.receive();
    wedged.send(ipc::Stopping{});
  }));
  EXPECT_EQ(
      ipc::request_stop(wedged.socket_name(), 0s),
      fail(ErrorKind::timed_out, "daemon acked stopping but kept answering past the stop barrier"));
}

}  // namespace
}  // namespace kiv::broker
