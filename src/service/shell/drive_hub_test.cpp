#include "service/shell/drive_hub.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "link/ipc/handshake.h"
#include "link/ipc/socket_names.h"
#include "service/shell/drive_client.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using Kind = DriveHub::Kind;

TEST(DriveHub, ATakeEmptiesEverySlotAndHandsOutOnlyItsTokensFrames) {
  DriveHub hub;
  EXPECT_EQ(hub.take("bob", "term-0", "A"), DriveResult{});

  hub.write(Kind::drive, "bob", "term-0", "A", "first");
  hub.write(Kind::drive, "bob", "term-0", "A", "second");
  hub.write(Kind::activity, "bob", "term-0", "B", "busy");
  hub.write(Kind::attach, "bob", "term-1", "A", "other shell");
  hub.write(Kind::attach, "carol", "term-0", "A", "other owner");
  EXPECT_EQ(hub.take("bob", "term-0", "A"), (DriveResult{"second", std::nullopt, std::nullopt}));
  EXPECT_EQ(hub.take("bob", "term-0", "B"), DriveResult{});
  EXPECT_EQ(hub.take("bob", "term-1", "A").attach, "other shell");

  hub.write(Kind::drive, "carol", "term-0", "A", "x");
  hub.clear("carol", "term-0");
  EXPECT_EQ(hub.take("carol", "term-0", "A"), DriveResult{});
}

struct DriveSocketTest : ::testing::Test {
  void SetUp() override { must(start_drive_hub(home, hub)); }

  home::testing::TestHome home;
  std::shared_ptr<DriveHub> hub = std::make_shared<DriveHub>();
  const ShellRef shell{"bob"_perch, "term-0"_perch};
};

TEST_F(DriveSocketTest, ClientsWriteAndTakeThroughTheSocket) {
  must(drive_write(home, Kind::drive, shell, "tok", "<EVENT type=\"drive\"></EVENT>"));
  must(drive_write(home, Kind::attach, shell, "tok", "<EVENT type=\"attach\"></EVENT>"));
  // Each write is its own connection: the take may come to the hub before them.
  DriveResult taken;
  for (const os::Deadline deadline = 10s; !(taken.frame && taken.attach) && !deadline.passed();) {
    const DriveResult got = must(drive_take(home, shell, "tok"));
    if (got.frame) taken.frame = got.frame;
    if (got.attach) taken.attach = got.attach;
  }
  EXPECT_EQ(taken.frame, "<EVENT type=\"drive\"></EVENT>");
  EXPECT_EQ(taken.attach, "<EVENT type=\"attach\"></EVENT>");
}

TEST_F(DriveSocketTest, AnUnknownOpOrAWrongHelloHangsUp) {
  ipc::FrameStream stream = must(ipc::connect_local(ipc::drive_socket_name(home), 10s));
  must(stream.write_frame(ipc::Frame("drive_dance")));
  EXPECT_EQ(stream.read_frame(10s).error().kind, ErrorKind::unexpected_eof);

  auto socket = must(os::Socket::connect_abstract(ipc::drive_socket_name(home), 10s));
  ipc::FrameStream broker(std::move(socket));
  must(broker.write_frame(ipc::Hello{1, ipc::Role::broker}));
  // The hub may have hung up on the hello before this goes.
  std::ignore = broker.write_frame(DriveTakeReq{"bob", "term-0", "tok"});
  EXPECT_FALSE(broker.read_frame(10s));
}

}  // namespace
}  // namespace kiv::shell
