#include "core/context/project.h"

#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "core/context/git.h"
#include "core/protocol/ids.h"

namespace kiv::context {
namespace {

using os::testing::must;
using os::testing::ScopedEnv;

TEST(Project, Slugs) {
  const std::pair<const char*, const char*> cases[] = {
      {"Team/My.Tool.GIT ", "team-my-tool"},
      {"/code/My Project", "code-my-project"},
      {"https://user:secret@git.example.com/Team/tool.git", "git-example-com-team-tool"},
      {"git@git.example.com:Team/tool", "git-example-com-team-tool"},
      {"日本 v2 語", "v2"},
      {"---", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(slug(text), expected) << text;
}

TEST(Project, ALongSlugIsAValidIdThatStillTellsProjectsApart) {
  EXPECT_EQ(slug(std::string(64, 'a')), std::string(64, 'a'));
  for (const std::size_t head : {53, 54, 55, 70}) {
    const std::string url = std::string(head, 'a') + "/some/long/group/";
    EXPECT_TRUE(protocol::validate_endpoint_id(slug(url + "one")));
    EXPECT_EQ(slug(url + "one").size(), 64);
    EXPECT_FALSE(slug(url + "one").contains("--"));
    EXPECT_NE(slug(url + "one"), slug(url + "two"));
  }
}

TEST(Project, ComesFromTheOriginThenTheRepositoryThenTheDirectory) {
  const os::testing::TempDir dir;
  const Path inside = dir.write("My Clone/src/file", "").parent_path();
  dir.write("config", "[url \"https://example.com/\"]\ninsteadOf = ex:\n");
  const ScopedEnv variables[] = {{"GIT_CEILING_DIRECTORIES", dir.path()},
                                 {"GIT_CONFIG_GLOBAL", dir / "config"},
                                 {"GIT_DIR", dir / "of-the-hook-that-runs-us"}};
  EXPECT_EQ(project_id_and_display_for_dir(inside / ""), (Project{"src", "src"}));
  EXPECT_EQ(project_id_for_dir(dir / "___"), "unnamed-project");

  must(run_git_ok({"init", dir / "My Clone"}));
  EXPECT_EQ(project_id_and_display_for_dir(inside), (Project{"my-clone", "My Clone"}));

  const std::pair<const char*, Project> origins[] = {
      {"git@example.com:Team/Tool.git", {"example-com-team-tool", "Tool"}},
      {"ex:Team/Tool/", {"example-com-team-tool", "Tool"}},
      {"host:", {"host", "host"}},
      {"///", {"my-clone", "My Clone"}},
  };
  for (const auto& [url, expected] : origins) {
    must(run_git_ok({"config", "remote.origin.url", url}, {.cwd = inside}));
    EXPECT_EQ(project_id_and_display_for_dir(inside), expected) << url;
  }
}

TEST(Project, PathUnder) {
  EXPECT_TRUE(path_under("/Code/Ä/", "/code/ä"));
  EXPECT_TRUE(path_under("/code\\a\\b", "/code/a//"));
  EXPECT_FALSE(path_under("/code/ab", "/code/a"));
  EXPECT_FALSE(path_under("/code", "/"));
}

}  // namespace
}  // namespace kiv::context
