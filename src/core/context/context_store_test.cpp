/*
 * Runs ContextStore against real git repositories in temporary homes and looks at what lands on
 * the branches. An endpoint bob has the branch a-bob, and a project tool has p-tool with a
 * directory for each endpoint in it. The usual path is to ask for a file's path, which makes the
 * worktree, then to write the file and commit. TestStore's put, files, read and last_message set
 * up and inspect branches, and invalidated shows what the index writer would be told.
 */
#include "core/context/context_store.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/scoped_env.h"
#include "core/context/testing/test_store.h"

namespace kiv::context {
namespace {

using os::testing::FailsWith;
using os::testing::must;
using os::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestStore;

// Draining empties the inbox, so a call sees only what was recorded since the call before it.
Coalesced invalidated(const Home& home) { return coalesce(drain_at(invalidations_dir(home))); }

TEST(ContextStore, CommitsWhatChangedAndTellsTheIndexOfProjects) {
  const TestStore store;
  must(os::atomic_write(must(store.live_role_path("bob"_id)), "reviewer\r\n"));
  EXPECT_EQ(store.last_message("a-bob"), "seed a-bob");
  // A half-written file of another writer lies in the same worktree. The commit takes all that
  // changed there, but must leave this one out.
  store.home.dir.write("tracked/agents/bob/live-context.md.tmp.77-0", "another writer's");
  const auto commit = must(store.commit_live("bob"_id, "role"));
  EXPECT_EQ(commit, store.tip("a-bob"));
  EXPECT_THAT(store.files("a-bob"), ElementsAre("live-role.md"));
  EXPECT_EQ(store.read("a-bob", "live-role.md"), "reviewer\r\n");
  EXPECT_EQ(must(store.commit_live("bob"_id, "again")), std::nullopt);

  const Path file = must(store.project_context_path("tool", "bob"_id));
  EXPECT_EQ(file, store.home / "tracked/projects/tool/bob/project-context.md");
  EXPECT_EQ(must(store.commit_project("tool", "nothing")), std::nullopt);
  // This covers bob's live commits above as well as the empty project commit: none of them
  // concerns the projects as a whole.
  EXPECT_FALSE(invalidated(store.home).global);
  must(os::atomic_write(file, "notes"));
  EXPECT_TRUE(must(store.commit_project("tool", "notes")));
  EXPECT_TRUE(invalidated(store.home).global);

  // A project id becomes a directory name, so "../x" would lead out of tracked/projects.
  EXPECT_THAT(store.project_context_path("../x", "bob"_id), FailsWith(ErrorKind::invalid_input));
  EXPECT_THAT(store.commit_project("", "m"), FailsWith(ErrorKind::invalid_input));
}

TEST(ContextStore, SeveralProcessesCommitToANewStoreAtOnce) {
  const home::testing::TestHome home;
  // Set before the processes start, so that they inherit it.
  const ScopedEnv patience("KIV_TEST_WT_LOCK_WAIT_MS", "120000");
  constexpr int writers = 6;
  os::testing::run_in_processes(writers, [&](int n) {
    const auto id = must(EndpointId::parse(fmt::format("w{}", n)));
    const auto store = must(ContextStore::open_or_init(home));
    must(os::atomic_write(must(store.project_context_path("shared", id)), id.str()));
    must(store.commit_project("shared", "project"));
    must(os::atomic_write(must(store.live_context_path(id)), id.str()));
    must(store.commit_live(id, "live"));
  });
  const auto store = must(ContextStore::open_or_init(home));
  EXPECT_EQ(must(store.branch_store().ls_files_at("p-shared")).size(), writers);
  // Six branches for the endpoints and p-shared, which all the writers commit to, make seven.
  EXPECT_EQ(must(store.branch_store().branches()).size(), writers + 1);
}

// The user's setup has a hook that fails, an ignore rule for *.md, signing, and variables that
// name another repository. If any of it reached the store's git, the commit would fail, miss
// live-role.md or land in the wrong place.
TEST(ContextStore, TheUsersRepositoryAndGitSetupStayApart) {
  const os::testing::TempDir user;
  must(run_git_ok({"init", user.path()}));
  user.write_script("hooks/pre-commit", "exit 1");
  user.write(".config/git/ignore", "*.md\n");
  user.write(".gitconfig",
             fmt::format("[commit]\ngpgSign = true\n[core]\nhooksPath = {}\n", user / "hooks"));
  // With XDG_CONFIG_HOME unset, git looks for the global ignore file under HOME, which is where it
  // was written above.
  const ScopedEnv variables[] = {{"HOME", user.path()},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"GIT_CONFIG_PARAMETERS", "'commit.gpgsign=true'"},
                                 {"GIT_DIR", user / ".git"},
                                 {"GIT_WORK_TREE", user.path()},
                                 {"GIT_INDEX_FILE", user / ".git/index"}};

  const auto store = must(ContextStore::open_or_init(Home(user / "state")));
  must(os::atomic_write(must(store.live_role_path("bob"_id)), "role"));
  EXPECT_TRUE(must(store.commit_live("bob"_id, "role")));
  EXPECT_EQ(must(store.branch_store().git({"log", "-1", "--format=%an %cn", "a-bob"})).out,
            "kiv-core kiv-core\n");

  // The store lies inside the user's repository, so a git that searched upwards from this plain
  // directory would find the user's .git. The commit has to fail instead.
  user.write("state/tracked/agents/stray/live-role.md", "in no worktree");
  EXPECT_FALSE(store.commit_live("stray"_id, "role"));
  // A new repository has no index file until something is staged, so one here would mean that the
  // user's repository was touched.
  EXPECT_FALSE(os::exists(user / ".git/index"));
}

TEST(ContextStore, ForkCopiesWhatIsCommittedButNoConflictRecord) {
  const TestStore store;
  // The name is not ASCII, which git quotes in listings by default, and the content is not UTF-8.
  // Both must arrive byte for byte.
  store.put("a-太郎", "monics/規則.json", "rule \xff");
  store.put("a-太郎", ".conflicts/live-role.md.00000000.md", "theirs");
  store.put("p-tool", "太郎/project-context.md", "notes");
  store.home.dir.write("tracked/agents/太郎/draft.md", "not committed");
  store.home.dir.write("tracked/projects/no-worktree/太郎/project-context.md", "stray");

  const auto nothing = [](std::string_view) { return false; };
  // Had this created a-花子, the fork below would fail with already_exists.
  EXPECT_THAT(must(store.copy_mind_files("太郎"_id, "花子"_id, nothing, "copy")), IsEmpty());
  must(store.fork_endpoint("太郎"_id, "花子"_id));
  EXPECT_THAT(store.files("a-花子"), ElementsAre("monics/規則.json"));
  EXPECT_EQ(store.read("a-花子", "monics/規則.json"), "rule \xff");
  EXPECT_EQ(store.last_message("a-花子"), "fork of 太郎 (one-time copy)");
  EXPECT_EQ(store.read("p-tool", "花子/project-context.md"), "notes");
  EXPECT_EQ(store.last_message("p-tool"), "fork of 太郎 -> 花子");
  EXPECT_THAT(invalidated(store.home).endpoints, ElementsAre("花子"));

  EXPECT_EQ(store.fork_endpoint("太郎"_id, "花子"_id).error(),
            (Error{ErrorKind::already_exists, "context branch already exists: a-花子"}));
}

// The id -f makes the branch a--f and, in each project, a directory -f, which git would take for
// an option if it were passed bare.
TEST(ContextStore, RenamesAndRemovesAnEndpointWhoseIdLooksLikeAnOption) {
  const TestStore store;
  store.put("a--f", "live-role.md", "role");
  store.put("p-tool", "-f/project-context.md", "notes");
  store.put("p-tool", "ann/project-context.md", "hers");
  // Makes a project worktree in which -f has no committed file. The rename must get past it.
  must(store.project_context_path("never-written", "-f"_id));

  // No branch a-ann exists; her entry in p-tool alone is enough to refuse. The rename after it
  // works only because this one left a--f in place.
  EXPECT_THAT(store.rename_endpoint("-f"_id, "ann"_id), FailsWith(ErrorKind::already_exists));
  must(store.rename_endpoint("-f"_id, "-n"_id));
  EXPECT_THAT(must(store.branch_store().branches()),
              ElementsAre("a--n", "p-never-written", "p-tool"));
  EXPECT_THAT(store.files("p-tool"),
              ElementsAre("-n/project-context.md", "ann/project-context.md"));
  EXPECT_EQ(store.last_message("p-tool"), "rename -f -> -n");
  EXPECT_EQ(invalidated(store.home), (Coalesced{.endpoints = {"-f", "-n"}, .global = true}));
  store.put("a--n", "live-context.md", "the moved worktree still commits");
  EXPECT_THAT(store.files("a--n"), ElementsAre("live-context.md", "live-role.md"));

  // Overwrites a committed file without committing. Plain git rm refuses such a file, but the
  // removal has to go through.
  store.home.dir.write("tracked/projects/tool/-n/project-context.md", "not committed");
  must(store.remove_endpoint("-n"_id));
  EXPECT_FALSE(must(store.branch_store().has_branch("a--n")));
  EXPECT_THAT(store.home.dir.names("tracked/agents"), IsEmpty());
  EXPECT_THAT(store.files("p-tool"), ElementsAre("ann/project-context.md"));
  EXPECT_EQ(store.last_message("p-tool"), "remove -n (fork source deleted)");
  EXPECT_EQ(invalidated(store.home), (Coalesced{.endpoints = {"-n"}, .global = true}));
}

TEST(ContextStore, ARenameMovesNoEntryIntoAnother) {
  const TestStore store;
  store.put("p-tool", "ann/project-context.md", "hers");
  store.put("p-tool", "bob/draft.md", "his");
  // Asking for the path leaves cy a directory without a committed file. That does not count as an
  // entry, while bob's draft.md does, though it is no project-context.md.
  must(store.project_context_path("tool", "cy"_id));

  EXPECT_THAT(store.rename_endpoint("ann"_id, "bob"_id), FailsWith(ErrorKind::already_exists));
  must(store.rename_endpoint("ann"_id, "cy"_id));
  // Moving a directory onto an existing one with git mv would nest it as cy/ann.
  EXPECT_THAT(store.files("p-tool"), ElementsAre("bob/draft.md", "cy/project-context.md"));
}

TEST(ContextStore, GetsOverAWorktreeThatSomebodyDeleted) {
  const TestStore store;
  // Only the checked-out files go; the branches stay in the repository, so each operation below
  // can bring the worktree back from them.
  const auto delete_worktrees = [&] { must(os::remove_tree(store.root() / "agents")); };
  store.put("a-bob", "live-role.md", "role");
  delete_worktrees();
  EXPECT_EQ(os::read_file(must(store.live_role_path("bob"_id))), "role");
  delete_worktrees();
  must(store.rename_endpoint("bob"_id, "rob"_id));
  EXPECT_EQ(os::read_file(must(store.live_role_path("rob"_id))), "role");
  delete_worktrees();
  must(store.remove_endpoint("rob"_id));
  // Asking again makes a fresh worktree. The old role would be in it if the branch had outlived
  // the removal.
  EXPECT_FALSE(os::exists(must(store.live_role_path("rob"_id))));
}

}  // namespace
}  // namespace kiv::context
