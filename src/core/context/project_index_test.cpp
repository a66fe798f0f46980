#include "core/context/project_index.h"

#include "base/os/testing/results.h"
#include "core/context/invalidation.h"
#include "core/home/testing/test_home.h"

namespace kiv::context {
namespace {

using home::testing::TestHome;
using os::testing::must;
using ::testing::IsEmpty;
using Outcome = IndexRead::Outcome;

constexpr const char* index_file = "index/project-index.json";

TEST(ProjectIndex, IsWrittenCompactlyAndLooksUpExactly) {
  const TestHome home;
  ProjectIndex index{.generated_ms = 5, .source_generation = "g"};
  index.endpoints["ann"] = {};
  index.endpoints["bob"] = {
      "t", "T", "origin-cwd", 5, {{"t", "/W", "T", "origin-cwd"}, {"u", "", "u"}}};
  index.cwds["/w"] = {"t", "T"};
  must(write_index_at(index_path(home), index));
  EXPECT_EQ(
      home.dir.read(index_file),
      R"({"schema":1,"generated_ms":5,"source_generation":"g","endpoints":{)"
      R"("ann":{"updated_ms":0},)"
      R"("bob":{"project_id":"t","display":"T","source":"origin-cwd","updated_ms":5,"refs":[)"
      R"({"id":"t","dir":"/W","display":"T","source":"origin-cwd"},{"id":"u","display":"u"}]}},)"
      R"("cwds":{"/w":{"id":"t","display":"T"}}})");

  const IndexRead read = read_index(home);
  EXPECT_EQ(read.index, index);
  EXPECT_TRUE(read.project_for("bob") && !read.project_for("Bob"));
  EXPECT_TRUE(read.index.project_for_cwd("/W/") && !read.index.project_for_cwd("/w/below"));
}

TEST(ProjectIndex, SaysWhyItCannotBeUsed) {
  const TestHome home;
  EXPECT_EQ(read_index(home).outcome, Outcome::missing);
  const std::tuple<const char*, Outcome, const char*> cases[] = {
      {R"({"schema":2,"schema":1,"later":true})", Outcome::loaded, ""},
      {R"({"schema":4294967297,"endpoints":[]})", Outcome::wrong_schema, ""},
      {R"({"schema":"1"})", Outcome::unreadable, "no schema field"},
      {"[1]", Outcome::unreadable, "no schema field"},
      {R"({"schema":1,"cwds":{"/w":{"id":"t"}}})", Outcome::unreadable, "missing field `display`"},
  };
  for (const auto& [text, outcome, reason] : cases) {
    home.dir.write(index_file, text);
    EXPECT_EQ(read_index(home).outcome, outcome) << text;
    EXPECT_EQ(read_index(home).reason, reason);
  }
}

TEST(ProjectIndex, TheFingerprintIsOfTheSortedProjectTips) {
  const BranchTip tips[] = {{"p-b", "2"}, {"a-bob", "3"}, {"p-a", "1"}};
  EXPECT_EQ(fingerprint_tips(tips), "558e6e6fbebd8c44");
}

TEST(Invalidation, IsDrainedOnceAndDamagedOnesAreDropped) {
  const TestHome home;
  const Path directory = invalidations_dir(home);
  EXPECT_FALSE(pending_at(directory));
  nudge(home, EndpointScope{"ann", "/x"});
  const std::string name = home.dir.names(directory).at(0);
  EXPECT_THAT(name, ::testing::MatchesRegex("[0-9]{19}-[0-9]+-[0-9]+\\.json"));
  EXPECT_EQ(home.dir.read(directory / name), R"({"scope":"endpoint","id":"ann","cwd":"/x"})");

  nudge(home, EndpointScope{"ann"});
  home.dir.write(directory / "1", R"({"id":"bob","cwd":null,"scope":"endpoint"})");
  home.dir.write(directory / "2", R"({"scope":"global","id":"x"})");
  home.dir.write(directory / "3", R"({"scope":"endpoint"})");
  home.dir.write(directory / "4", "");
  EXPECT_TRUE(pending_at(directory));
  EXPECT_EQ(coalesce(drain_at(directory)), (Coalesced{{"ann", "bob"}, {"/x"}, true}));
  EXPECT_THAT(home.dir.names(directory), IsEmpty());
}

}  // namespace
}  // namespace kiv::context
