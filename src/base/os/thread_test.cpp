#include "base/os/thread.h"

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/stop_flag.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"

namespace kiv::os::testing {
namespace {

using namespace std::chrono_literals;

TEST(Thread, IsNamedAndAnExceptionEndsOnlyIt) {
  const auto run = run_forked([] {
    Thread thread = must(Thread::start("a-name-of-many-letters", [] {
      print("{}", must(read_file("/proc/thread-self/comm")));
      throw std::logic_error("a bug");
    }));
    EXPECT_FALSE(thread.join());
  });
  EXPECT_THAT(run, ::testing::FieldsAre(0, "a-name-of-many-\n",
                                        "thread 'a-name-of-many-letters' failed: a bug\n"));
}

TEST(StopFlag, EndsSleepsAndPollsHoweverLong) {
  StopFlag stop;
  EXPECT_TRUE(stop.sleep(1ms));
  EXPECT_EQ(first_readable({must(stop.fd())}, 0s), std::nullopt);
  const Thread sleeper =
      must(Thread::start("sleeper", [&] { EXPECT_FALSE(stop.sleep(from_ms(UINT64_MAX))); }));
  const Thread poller =
      must(Thread::start("poller", [&] { EXPECT_EQ(first_readable({-1, must(stop.fd())}), 1); }));
  stop.stop();

  StopFlag early;
  early.stop();
  EXPECT_EQ(first_readable({must(early.fd())}, 0s), 0);
}

}  // namespace
}  // namespace kiv::os::testing
