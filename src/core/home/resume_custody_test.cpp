/*
 * Follows a custody record from mint to removal, in a temporary directory that serves as the
 * perch. The tests check the files left behind as well as the verdict, because read_custody
 * removes or marks the record while it answers.
 */
#include "core/home/resume_custody.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

using namespace os::testing;
using namespace resume_custody;
using ::testing::IsEmpty;

TEST(ResumeCustody, LastsAsLongAsTheProcess) {
  const TempDir perch;
  must(mint(Perch::listed(perch.path()), os::own_pid()));
  EXPECT_EQ(read_custody(Perch::listed(perch.path())),
            (Custody{Verdict::in_flight, os::own_pid()}));
  EXPECT_TRUE(resume_in_flight(Perch::listed(perch.path())));

  // No process has a pid this high on Linux, so mint finds no start time and drops the record made
  // above.
  must(mint(Perch::listed(perch.path()), 99'999'999));
  perch.write("resume.pid", "1");
  EXPECT_EQ(read_custody(Perch::listed(perch.path())), Custody{});
  EXPECT_THAT(perch.names(), IsEmpty());
  must(clear(Perch::listed(perch.path())));
}

TEST(ResumeCustody, AStaleRecordIsRemoved) {
  // In turn: a pid that no process has, this process with a start time that is not its own, and a
  // record without started_at. The last does not parse, so it yields no pid.
  const std::pair<std::string, std::optional<os::Pid>> cases[] = {
      {R"({"pid":99999999,"started_at":1})", 99'999'999},
      {fmt::format(R"({{"pid":{},"started_at":0}})", os::own_pid()), os::own_pid()},
      {R"({"pid":1})", std::nullopt},
  };
  for (const auto& [record, pid] : cases) {
    const TempDir perch;
    perch.write("resume-custody.json", record);
    EXPECT_EQ(read_custody(Perch::listed(perch.path())), (Custody{Verdict::stale, pid})) << record;
    EXPECT_THAT(perch.names(), IsEmpty());
  }
}

TEST(ResumeCustody, DoubtIsForgivenOnce) {
  // A default identity stands for a process that cannot be examined, whatever its pid.
  const auto undecided = [](os::Pid) { return os::ProcessIdentity{}; };
  const TempDir perch;
  perch.write("resume-custody.json", R"({"pid":7,"started_at":9})");
  EXPECT_EQ(read_custody(Perch::listed(perch.path()), undecided).verdict, Verdict::unproven);
  EXPECT_EQ(perch.read("resume-custody.json"),
            R"({"pid":7,"started_at":9,"deferred_unproven":true})");
  // The same question now meets the mark written by the first read, so the doubt is no longer
  // forgiven.
  EXPECT_EQ(read_custody(Perch::listed(perch.path()), undecided).verdict, Verdict::stale);
  EXPECT_THAT(perch.names(), IsEmpty());
}

}  // namespace
}  // namespace kiv::home
