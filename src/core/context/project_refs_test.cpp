#include "core/context/project_refs.h"

#include <gmock/gmock.h>

namespace kiv::context {
namespace {

using ::testing::ElementsAre;

TEST(ProjectRefs, AnEntryWithoutReferencesGivesItsProject) {
  IndexRead read;
  read.index.endpoints = {{"old", {.project_id = "p"}},
                          {"new", {.project_id = "p", .refs = {{"q", "/q", "Q"}}}},
                          {"idle", {}}};
  EXPECT_THAT(indexed_project_refs(read, "old"), ElementsAre(ProjectRef{"p", "", "p"}));
  EXPECT_THAT(indexed_project_refs(read, "new"), ElementsAre(ProjectRef{"q", "/q", "Q"}));
  EXPECT_THAT(indexed_project_refs(read, "idle"), ElementsAre());
  EXPECT_THAT(indexed_project_refs(read, "unknown"), ElementsAre());
}

TEST(ProjectRefs, OnlyANameOfSeveralDirectoriesIsQualified) {
  const std::vector<ProjectRef> refs{{"1", "/src/a/app", "app"}, {"2", "/opt/b/app/", "app"},
                                     {"3", "/app", "app"},       {"4", "", "app"},
                                     {"5", "/x/lib", "lib"},     {"5", "/x/lib", "lib"}};
  EXPECT_THAT(disambiguate_project_ids(refs),
              ElementsAre("app (a)", "app (b)", "app", "app", "lib", "lib"));
}

}  // namespace
}  // namespace kiv::context
