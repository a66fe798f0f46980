/*
 * Exercises rename_perch on a temporary home: what a successful rename takes along, which requests
 * it refuses, and what a failed write leaves behind. The tests build perches under fenery, call
 * rename_perch and then look at the directory names as well as the result, because a rename that
 * stopped halfway would show there.
 */
#include "core/home/rename.h"

#include <sys/resource.h>

#include <csignal>

#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::home {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using testing::TestHome;

TEST(Rename, CarriesTheChildrenAlong) {
  const TestHome home;
  home.make_perch("a", {.status = Status::offline});
  home.make_perch("a-w1", {.status = Status::offline});
  // The cut-off JSON shows that a child is found by its directory name, so a damaged info.json
  // does not keep it from being renamed.
  home.dir.write("fenery/a/nested/a-w2/info.json", "{");
  home.dir.write("fenery/a/nested/a-psyche/psyche-custody.json", "{}");
  // The name a2 starts with "a" but not with "a-", so it is no child: it keeps its name, and its
  // online status does not block the rename.
  home.dir.write("fenery/a/nested/a2/info.json", R"({"status":"online"})");

  EXPECT_THAT(must(rename_perch(home, "a"_id, "b"_id)),
              ElementsAre("b", "b-psyche", "b-w1", "b-w2"));
  EXPECT_THAT(home.dir.names("fenery"), ElementsAre("b"));
  EXPECT_THAT(home.dir.names("fenery/b/nested"), ElementsAre("a2", "b-psyche", "b-w1", "b-w2"));
  EXPECT_EQ(home.info("b").id, "b");
  EXPECT_EQ(home.info("b-w1").id, "b-w1");
}

TEST(Rename, RefusesBeforeAnythingMoves) {
  const TestHome home;
  home.make_perch("a", {.status = Status::offline});
  home.make_perch("live", {.status = Status::online});
  home.make_perch("parent", {.status = Status::offline});
  // The parent itself is offline, so only this nested psyche can cause the refusal that names it.
  home.make_perch("parent-psyche", {.status = Status::online});
  for (const auto& [from, to, error] : std::vector<std::tuple<EndpointId, EndpointId, std::string>>{
           {"x"_id, "b"_id, "no perch for: x"},
           {"a"_id, "live"_id, "perch already exists: live"},
           {"live"_id, "b"_id, "perch is live (stop it first): live"},
           {"parent"_id, "b"_id, "perch is live (stop it first): parent-psyche"},
           {"a"_id, "b-w1"_id, "id is reserved for a worker or psyche: b-w1"},
           {"a"_id, "b-psyche"_id, "id is reserved for a worker or psyche: b-psyche"},
       }) {
    const auto renamed = rename_perch(home, from, to);
    ASSERT_FALSE(renamed) << error;
    EXPECT_EQ(renamed.error().text, error);
  }
  EXPECT_THAT(home.dir.names("fenery"), ElementsAre("a", "live", "parent"));
}

TEST(Rename, AFullDiskLeavesTheEndpointWhereItWas) {
  const TestHome home;
  home.make_perch("a", {.status = Status::offline});
  // The limit and the ignored signal belong to a whole process, so they are set in a forked one
  // and end with it.
  os::testing::run_in_processes(1, [&](int) {
    // By default SIGXFSZ kills a process that writes past its file size limit. Ignored, it lets
    // the write fail with an error that rename_perch can return.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit full_disk{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &full_disk);
    EXPECT_EQ(rename_perch(home, "a"_id, "b"_id).error().kind, RenameFailure::io);
  });
  ASSERT_THAT(home.dir.names("fenery"), ElementsAre("a"));
  EXPECT_EQ(home.info("a").id, "a");
}

}  // namespace
}  // namespace kiv::home
