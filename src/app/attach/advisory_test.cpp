/*
 * Runs the version query and the advisory against small shell scripts that stand in for the
 * installed client. The clock is fake, so the five seconds between checks pass at once, but the
 * query still runs on a real thread and has to be waited for.
 */
#include "app/attach/advisory.h"

#include "base/os/file.h"
#include "base/os/testing/fake_clock.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/os/testing/wait_until.h"

namespace kiv::attach {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using ::testing::HasSubstr;

struct AdvisoryTest : ::testing::Test {
  void install(std::string_view script) {
    dir.write("kiv", fmt::format("#!/bin/sh\n{}\n", script));
    must(os::set_mode(exe, 0755));
    // Each install gets a modification time one millisecond later than the last, so a rewrite is
    // noticed however quickly it follows.
    must(os::set_modified_ms(exe, ++installs));
  }

  os::testing::TempDir dir;
  const Path exe = dir.path() / "kiv";
  std::uint64_t installs = 0;
};

TEST_F(AdvisoryTest, OnlyOurOwnVersionLineCounts) {
  // In turn: a word too many, a failing exit status after a good line, and a version that lacks
  // its third number.
  for (const auto script : {"echo kiv 1.0.0 more", "echo kiv 1.0.0; false", "echo kiv 1.0"}) {
    install(script);
    EXPECT_EQ(installed_attach_version(exe), std::nullopt) << script;
  }
}

TEST_F(AdvisoryTest, SpeaksWhenTheSituationChanges) {
  os::testing::FakeClock clock;
  ClientAdvisory advisory({"1.0.0", "linux"}, exe, peer::AttachIntent::take, clock);
  const auto next_notice = [&] {
    std::optional<std::string> notice;
    // Polling is repeated because poll gives nothing while the script is still being run.
    EXPECT_TRUE(os::testing::wait_until([&] { return (notice = advisory.poll()).has_value(); }));
    return notice.value_or("");
  };
  const peer::AttachClientPolicy policy{"1.10.0", {"linux"}, {peer::AttachIntent::control}, "bug"};

  // As text, 1.9.0 would sort after 1.10.0; the update wording shows that the numbers are
  // compared.
  install("echo kiv 1.9.0");
  advisory.set_policies({policy});
  EXPECT_EQ(next_notice(),
            "ATTACH_CLIENT_STALE: running rc 1.0.0: bug (fixed in 1.10.0). Update the client on "
            "this node, then detach and reopen it. The endpoint can keep running.");
  EXPECT_EQ(advisory.poll(), std::nullopt);

  install("echo kiv 1.10.0");
  // Reaches the next check, which sees the new file time and asks again.
  clock.advance(5s);
  EXPECT_THAT(next_notice(), HasSubstr("A sufficient client is installed"));

  advisory.set_policies({{"1.10.0", {"windows"}, {peer::AttachIntent::control}, "bug"}});
  EXPECT_EQ(advisory.poll(), std::nullopt);
  EXPECT_TRUE(advisory.next_poll().is_never());
  advisory.set_policies({policy});
  // This text was already given above, and comes again because the empty set in between cleared
  // the remembered notice.
  EXPECT_THAT(next_notice(), HasSubstr("A sufficient client is installed"));
}

}  // namespace
}  // namespace kiv::attach
