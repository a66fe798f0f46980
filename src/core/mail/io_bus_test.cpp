/*
 * Publishes on the default bus and looks at what its sinks leave behind: rows in the I/O log, last
 * messages, warnings, and nothing at all for a label that cannot name a perch.
 */
#include "core/mail/io_bus.h"

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/mail/io_log.h"
#include "core/mail/last_message.h"

namespace kiv::mail {
namespace {

using home::testing::TestHome;
using os::testing::must;

TEST(IoBus, LogsEveryEventAndKeepsTheLastMessages) {
  const TestHome home;
  const home::Perch perch = home.perch("bob");
  const std::uint64_t now = home.clock.now_ms();
  publish_io(home, {.endpoint = "bob"_id, .kind = "TOOL_USE", .digest_seq = 4, .mid = true},
             home.clock);
  // A tool event is logged, but is no message and so leaves no last message.
  EXPECT_EQ(lastmsg::read_at(perch, Direction::outbound), std::nullopt);

  // The width pads the empty argument to 20000 spaces, which puts "there" beyond the 16384 bytes
  // that the log keeps. The last message still holds it, as that sink gets the whole payload.
  const std::string event =
      fmt::format(R"(<EVENT type="msg" msg-id="ABCDEFGH">hello{:20000}there</EVENT>)", "");
  publish_msg_io(home, "bob", "MSG_OUT", "alice", event, home.clock);
  EXPECT_THAT(iolog::read_after_at(perch, 0).rows,
              testing::ElementsAre(IoLogRow{1, now, "TOOL_USE", "", false, 4, {}, {}, true},
                                   IoLogRow{2, now, "MSG_OUT", event.substr(0, 16'384), true,
                                            std::nullopt, "alice", "ABCDEFGH"}));
  EXPECT_EQ(lastmsg::read_at(perch, Direction::outbound), (LastMsg{now, "alice", "hello there"}));
  EXPECT_EQ(lastmsg::read_at(perch, Direction::inbound), std::nullopt);
}

TEST(IoBus, WarnsOfEachFailedSinkAndGoesOn) {
  const TestHome home;
  // A folder in the log's place makes the log sink fail.
  must(os::create_directories(home.perch("bob").dir() / "io-events.log"));
  const auto run = os::testing::run_forked([&] {
    // Joined in a forked child, since the shared bus has no way to remove a sink and later tests
    // would meet it.
    join_default_bus({"link", [](auto&&...) -> Result<> { return fail("down"); }});
    publish_msg_io(home, "bob", "MSG_IN", "alice", "hi");
  });
  EXPECT_EQ(run.err,
            "IO_SINK_WARN:link: down\nIO_SINK_WARN:io-log: Is a directory (os error 21)\n");
  // This sink runs between the two that fail, and still does its work.
  EXPECT_TRUE(lastmsg::read_at(home.perch("bob"), Direction::inbound));
}

TEST(IoBus, PassesOverALabelThatWouldLeaveThePerches) {
  const os::testing::TempDir dir;
  const Home home(dir / "home");
  for (const Path& label :
       {Path("../../x"), dir / "x", Path("a/b"), Path(".."), Path(".registry"), Path()}) {
    publish_msg_io(home, label.native(), "MSG_OUT", "bob", "hi");
  }
  EXPECT_THAT(dir.names(), testing::IsEmpty());
  // A label need not be an existing perch: this one gets a folder and a first row.
  publish_msg_io(home, "cli@host", "MSG_OUT", "bob", "hi");
  EXPECT_EQ(iolog::last_seq_at(home::Perch::listed(home.fenery_dir() / "cli@host")), 1);
}

}  // namespace
}  // namespace kiv::mail
