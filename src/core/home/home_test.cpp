#include "core/home/home.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/this_process.h"
#include "core/home/breadcrumb.h"
#include "core/home/daemon_start.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "core/home/web_root.h"
#include "core/protocol/testing/names.h"

namespace kiv::home {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::TempDir;
using ::testing::ElementsAre;
using testing::TestHome;

TEST(Home, IsNamedByTheEnvironment) {
  const ScopedEnv user("HOME", "/u");
  for (const auto& [chosen, root] : std::vector<std::pair<std::optional<std::string>, Path>>{
           {"rel/dir", "rel/dir"},
           {std::nullopt, "/u/.kiv-core"},
           {"", "/u/.kiv-core"},
           {"\xff", "/u/.kiv-core"},
       }) {
    const ScopedEnv env("KIV_HOME", chosen);
    EXPECT_EQ(must(Home::from_environment()).root(), root);
  }

  const ScopedEnv no_choice("KIV_HOME", std::nullopt);
  for (const auto& unusable : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ScopedEnv no_user("HOME", unusable);
    const auto run = os::testing::run_forked([] { kiv_home(); });
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "HOME must be set on Unix\n");
  }
}

TEST(Home, IsCreatedForItsOwnerAlone) {
  const TempDir dir;
  for (const char* place : {"a/b/home", "slash/"}) {
    const ScopedEnv env("KIV_HOME", (dir / place).string());
    EXPECT_EQ(must(os::file_info(kiv_home().root())).mode, 0700) << place;
  }

  // A folder that holds what kiv did not put there is not kiv's to change.
  dir.write("slash/notes.txt", "");
  must(os::set_mode(dir / "slash", 0750));
  must(Home(dir / "slash").create());
  EXPECT_EQ(must(os::file_info(dir / "slash")).mode, 0750);
}

TEST(Home, ThatOthersCouldReadIsMadePrivateOnceWithALine) {
  // Made beforehand and still empty, or with only the settings written ahead of the first run, so
  // that nothing kiv writes is ever open; or used by kiv.
  for (const char* inside : {"", "daemon.json", "identity"}) {
    const TempDir dir;
    const Path root = dir / "home";
    must(os::create_directories(root, 0755));
    if (std::string_view(inside) == "daemon.json") dir.write("home/daemon.json", "{}");
    if (std::string_view(inside) == "identity") must(os::create_directory(root / inside));
    must(os::set_mode(root, 02755));
    if (*inside) must(os::set_mode(root / inside, 0755));
    const auto run = os::testing::run_forked([&] { must(Home(root).create()); });
    EXPECT_EQ(run.err, fmt::format("HOME_MADE_PRIVATE: {} was 2755, open to other accounts; it is "
                                   "now 2700\n",
                                   root.native()))
        << inside;
    EXPECT_EQ(must(os::file_info(root)).mode, 02700);
    if (*inside) {
      EXPECT_EQ(must(os::file_info(root / inside)).mode, 0755);  // What is inside keeps its mode.
    }
    const auto again = os::testing::run_forked([&] { must(Home(root).create()); });
    EXPECT_EQ(again.err, "");
  }
}

// Another account could read and replace all that was kept there, whoever made it first.
TEST(Home, OfAnotherAccountIsUsedForNothing) {
  const TempDir dir;
  must(os::set_mode(dir.path(), 01777));
  const Path root = dir / "home";
  must(os::create_directory(root));
  must(os::set_mode(root, 0777));
  constexpr int no_other_account = 77;
  const auto run = os::testing::run_forked([&] {
    if (::chown(root.c_str(), 4242, 4242) != 0 || ::setuid(65534) != 0) {
      os::exit_process(no_other_account);
    }
    const auto created = Home(root).create();
    os::print("{}\n", created ? "created" : created.error().text);
    const ScopedEnv env("KIV_HOME", root.native());
    kiv_home();
  });
  if (run.status == no_other_account) GTEST_SKIP() << "another account needs a run as root";
  const std::string refusal = fmt::format(
      "HOME_NOT_OWN: {} belongs to uid 4242, another account, which could read and replace "
      "whatever kiv kept there; kiv uses it for nothing (set KIV_HOME to a folder of your own)",
      root.native());
  EXPECT_EQ(run.out, refusal + "\n");
  EXPECT_EQ(run.err, refusal + "\n");
  EXPECT_EQ(run.status, 101);
  EXPECT_THAT(must(os::list_directory(root)), ::testing::IsEmpty());
  EXPECT_EQ(must(os::file_info(root)).mode, 0777);
}

// Whoever owns a link on the way could point it at a folder of its own, under a running daemon too.
TEST(Home, ReachedThroughAnotherAccountsLinkIsUsedForNothing) {
  const TempDir dir;
  must(os::set_mode(dir.path(), 01777));
  const Path real = dir / "real";
  must(os::create_directory(real, 0700));
  must(os::create_symlink(real, dir / "k4"));
  const Path root = dir / "k4/home";
  constexpr int no_other_account = 77;
  const auto run = os::testing::run_forked([&] {
    if (::chown(real.c_str(), 65534, 65534) != 0 || ::lchown((dir / "k4").c_str(), 4242, 4242) ||
        ::setuid(65534) != 0) {
      os::exit_process(no_other_account);
    }
    const auto created = Home(root).create();
    os::print("{}\n", created ? "created" : created.error().text);
  });
  if (run.status == no_other_account) GTEST_SKIP() << "another account needs a run as root";
  EXPECT_EQ(run.out, fmt::format("HOME_NOT_OWN: {} passes through {}, a link that uid 4242 owns, "
                                 "another account, which could point it at a folder of its own; "
                                 "kiv uses it for nothing (set KIV_HOME to a folder of your own)\n",
                                 root.native(), (dir / "k4").native()));
  EXPECT_THAT(must(os::list_directory(real)), ::testing::IsEmpty());
}

// What a refused home's create says, run as `uid`; "created" where it is taken.
std::string created_as(uid_t uid, const Path& root) {
  constexpr int no_other_account = 77;
  const auto run = os::testing::run_forked([&] {
    if (uid != 0 && ::setuid(uid) != 0) os::exit_process(no_other_account);
    const auto created = Home(root).create();
    os::print("{}", created ? "created" : created.error().text);
  });
  return run.status == no_other_account ? "no other account" : run.out;
}

std::string refusal(const Path& root, std::string_view why) {
  return fmt::format(
      "HOME_NOT_OWN: {} {}; kiv uses it for nothing (set KIV_HOME to a folder of "
      "your own)",
      root.native(), why);
}

void own(const Path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

// Gives uid 4242 all of an entry through its access list, as `setfacl -m u:4242:rwx` does.
void open_to_4242(const Path& path) {
  std::string list = {2, 0, 0, 0};  // The kernel's form: a version, then a tag, bits and id each.
  for (const auto& [tag, bits, id] : std::initializer_list<std::array<std::uint32_t, 3>>{
           {0x01, 7, ~0u}, {0x02, 7, 4242}, {0x04, 0, ~0u}, {0x10, 7, ~0u}, {0x20, 0, ~0u}}) {
    for (const auto& [value, size] : {std::pair{tag, 2}, {bits, 2}, {id, 4}}) {
      for (int i = 0; i < size; ++i) list += static_cast<char>(value >> (8 * i) & 0xff);
    }
  }
  ASSERT_EQ(::lsetxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0), 0)
      << path;
}

// Whoever may change a folder on the way could put a folder of its own in the home's place, under a
// running daemon too; in a sticky one, only the entry's owner may.
TEST(Home, UnderAFolderThatAnotherAccountCouldChangeIsUsedForNothing) {
  if (!os::is_root()) GTEST_SKIP() << "another account needs a run as root";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* why;  // Empty where the home is taken.
  };
  for (const Case& test : {
           Case{"theirs", 4242, 4242, 0755, "a folder that uid 4242 owns"},
           Case{"open", 65534, 65534, 0777, "a folder that other accounts may write to (0777, and"},
           // No group file names the group, which any account may then be in.
           Case{"group", 65534, 4242, 0770,
                "a folder that other accounts may write to (0770, through group 4242, and"},
           Case{"sticky", 0, 0, 01777, ""},
           Case{"roots", 0, 0, 0755, ""},
           Case{"own", 65534, 65534, 0700, ""},
       }) {
    const TempDir dir;
    must(os::set_mode(dir.path(), 0755));
    const Path folder = dir / test.name;
    must(os::create_directories(folder / "inner/home", 0700));
    own(folder / "inner", 65534);
    own(folder / "inner/home", 65534);
    ASSERT_EQ(::chown(folder.c_str(), test.owner, test.group), 0);
    must(os::set_mode(folder, test.mode));
    const Path root = folder / "inner/home";
    const std::string said = created_as(65534, root);
    if (said == "no other account") GTEST_SKIP() << said;
    if (*test.why) {
      EXPECT_THAT(
          said, ::testing::StartsWith(fmt::format("HOME_NOT_OWN: {} lies in {}, {}", root.native(),
                                                  folder.native(), test.why)))
          << test.name;
    } else {
      EXPECT_EQ(said, "created") << test.name;
    }
  }
}

// Root working for itself has nobody else's home; root working for an account may have its.
TEST(Home, OfRootIsRootsOrThatOfTheAccountItWorksFor) {
  if (!os::is_root()) GTEST_SKIP() << "needs a run as root";
  if (os::exists("/etc/kiv-core/default-user")) GTEST_SKIP() << "this machine has a default user";
  const ScopedEnv sudo_uid("SUDO_UID", std::nullopt);
  const ScopedEnv pkexec_uid("PKEXEC_UID", std::nullopt);
  const TempDir dir;
  must(os::set_mode(dir.path(), 01777));
  const Path theirs = dir / "theirs";
  must(os::create_directory(theirs));
  must(os::set_mode(theirs, 0777));
  own(theirs, 65534);
  const Path mine = dir / "mine";
  must(os::create_directory(mine, 0700));
  must(os::create_symlink(mine, dir / "k4"));
  own(dir / "k4", 65534);

  EXPECT_EQ(created_as(0, theirs),
            refusal(theirs,
                    "belongs to uid 65534, another account, which could read and replace "
                    "whatever kiv kept there"));
  EXPECT_EQ(created_as(0, dir / "k4"),
            refusal(dir / "k4", fmt::format("passes through {}, a link that uid 65534 owns, "
                                            "another account, which could point it at a folder "
                                            "of its own",
                                            (dir / "k4").native())));
  EXPECT_EQ(created_as(0, mine), "created");
  EXPECT_THAT(must(os::list_directory(theirs)), ::testing::IsEmpty());
  EXPECT_EQ(must(os::file_info(theirs)).mode, 0777);

  // As pkexec names it: with sudo's variables, a run could elect a default user for the machine.
  const ScopedEnv pkexec("PKEXEC_UID", "65534");
  EXPECT_EQ(created_as(0, theirs), "created");
  own(theirs, 4242);
  EXPECT_THAT(created_as(0, theirs), ::testing::StartsWith("HOME_NOT_OWN"));
}

// Anyone could have made a folder there first, for kiv to write its key into, or a record for kiv
// to believe, and could change it still.
TEST(Home, ThatOthersCouldWriteToIsClosedOnlyIfAllInItIsTheOwners) {
  if (!os::is_root()) GTEST_SKIP() << "another account needs a run as root";
  struct Case {
    std::vector<std::pair<const char*, mode_t>> made;  // A folder, or a file where it has a dot.
    const char* stranger;                              // Made by uid 4242, if any.
    std::string why;                                   // Empty where the home is closed.
    const char* listed = nullptr;                      // Opened to uid 4242 by an access list.
  };
  const TempDir dir;
  must(os::set_mode(dir.path(), 0755));
  for (const Case& test : {
           Case{{}, "adapters", "holds {}/adapters, which uid 4242 owns"},
           Case{{{"identity", 0700}}, "identity/trust", "holds {}/identity/trust, which uid 4242"},
           Case{{{"identity", 0700}, {"identity/trust", 0777}},
                nullptr,
                "holds {}/identity/trust, which is 0777, open to theirs too"},
           Case{{{"identity", 0700}, {"identity/node.key", 0622}},
                nullptr,
                "holds {}/identity/node.key, which is 0622"},
           Case{{{"identity", 0700}, {"identity/trust", 0755}, {"identity/trust/a.json", 0644}},
                nullptr,
                ""},
           Case{{{"daemon.json", 0644}}, nullptr, ""},
           Case{{{"identity", 0700}, {"identity/node.key", 0600}},
                nullptr,
                "holds {}/identity/node.key, which is 0770, through its ACL's entry for uid 4242, "
                "open to theirs too",
                "identity/node.key"},
       }) {
    const Path root = dir / "home";
    must(os::remove_tree(root));
    must(os::create_directory(root));
    for (const auto& [name, mode] : test.made) {
      if (std::string_view(name).find('.') != std::string_view::npos) {
        dir.write(root.filename() / name, "{}");
      } else {
        must(os::create_directory(root / name));
      }
      must(os::set_mode(root / name, mode));
    }
    if (test.stranger) {
      must(os::create_directory(root / test.stranger));
      must(os::set_mode(root / test.stranger, 0777));
      own(root / test.stranger, 4242);
    }
    if (test.listed) open_to_4242(root / test.listed);
    must(os::set_mode(root, 0777));
    const auto run = os::testing::run_forked([&] {
      const auto created = Home(root).create();
      os::print("{}", created ? "created" : created.error().text);
    });
    if (test.why.empty()) {
      EXPECT_EQ(run.out, "created") << run.err;
      EXPECT_EQ(must(os::file_info(root)).mode, 0700);
      continue;
    }
    EXPECT_THAT(run.out, ::testing::StartsWith(fmt::format(
                             "HOME_NOT_OWN: {} was open to other accounts' writing, and {}",
                             root.native(), fmt::format(fmt::runtime(test.why), root.native()))));
    EXPECT_EQ(run.err, "");
    // As it was, so that the next run looks again.
    EXPECT_EQ(must(os::file_info(root)).mode, 0777);
    if (test.stranger) {
      EXPECT_THAT(must(os::list_directory(root / test.stranger)), ::testing::IsEmpty());
    }
  }
}

// Group 65534 is the own group of the account that most machines keep for no one.
TEST(Home, ThatOthersMayWriteToAndThatHoldsWhatKivDidNotMakeIsUsedForNothing) {
  for (const auto& [mode, group] :
       {std::pair<mode_t, gid_t>{0777, -1}, {01777, -1}, {0775, 65534}}) {
    if (group != static_cast<gid_t>(-1) && !os::is_root()) continue;  // Another group needs root.
    const TempDir dir;
    const Path root = dir / "home";
    dir.write("home/README", "mine");
    must(os::set_mode(root, mode));
    ASSERT_EQ(::chown(root.c_str(), -1, group), 0);
    const auto run = os::testing::run_forked([&] {
      const auto created = Home(root).create();
      os::print("{}", created ? "created" : created.error().text);
    });
    EXPECT_THAT(run.out, ::testing::StartsWith(fmt::format(
                             "HOME_NOT_OWN: {} is {:04o}, open to other accounts' writing, and "
                             "holds what kiv did not make",
                             root.native(), mode)));
    EXPECT_EQ(must(os::file_info(root)).mode, mode);
    EXPECT_EQ(dir.names("home"), std::vector<std::string>{"README"});
  }
}

TEST(Home, PlacesWorkersAndPsychesUnderTheirParent) {
  const Home home("/h");
  for (const auto& [id, place] : std::vector<std::pair<std::string, std::string>>{
           {"agent-w12", "agent/nested/agent-w12"},
           {"agent-psyche", "agent/nested/agent-psyche"},
           {"a-w1-w2", "a-w1/nested/a-w1-w2"},
           {"a-w1-psyche", "a-w1/nested/a-w1-psyche"},
           {"agent-w", "agent-w"},
           {"agent-w1x", "agent-w1x"},
           {"-w3", "-w3"},
           {"-psyche", "-psyche"},
           {"..-w1", "..-w1"},
           {".-psyche", ".-psyche"},
       }) {
    EXPECT_EQ(home.resolve_perch_path(must(PerchName::parse(id))), "/h/fenery/" + place);
  }
  EXPECT_EQ(home.resolve_perch_path("a-w1"_id, "b"_id), "/h/fenery/b/nested/a-w1");
  EXPECT_EQ(home.resolve_perch_path("a"_id, "b"_id), "/h/fenery/a");
}

TEST(Home, KeepsFreeTextWithinOneName) {
  const Home home("/h");
  for (const char* id : {"", ".", "..", "../x"}) {
    const Path directory = home.session_dir(SessionKey::of(id));
    EXPECT_EQ((directory / "f").lexically_normal().parent_path().parent_path(), "/h/sessions");
  }
  for (const auto& [option, name] : std::vector<std::pair<std::string, std::string>>{
           {"a b:c", "a%20b%3Ac"},
           {"é", "%C3%A9"},
           {"..", "%2E%2E"},
           {"nul", "%6Eul"},
           {"LPT1", "%4CPT1"},
           {"COM0", "COM0"},
       }) {
    EXPECT_EQ(home.resolve_service_dir(option), "/h/services/" + name);
  }
}

TEST(Perches, AreListedByTheirRecords) {
  const TestHome home;
  EXPECT_THAT(list_self_perch_ids_checked(home), FailsWith(ErrorKind::not_found));
  for (const char* file : {"a/info.json", "a/nested/a-w1/info.json", "a/nested/a-w2/other",
                           "a/nested/a-psyche/psyche-custody.json", "b/nested/b-w1/info.json"}) {
    home.dir.write(Path("fenery") / file, "{}");
  }
  must(os::create_symlink("a", home.perch("link").dir()));

  EXPECT_THAT(list_self_perch_ids(home), ElementsAre("a"));
  EXPECT_THAT(list_recorded_perches(home),
              ElementsAre(home.perch("a"), home.perch("a-w1"), home.perch("b-w1")));
  EXPECT_THAT(list_nested_perches(home, "a"_id),
              ElementsAre(NestedPerchListing{home.perch("a-psyche"), true},
                          NestedPerchListing{home.perch("a-w1"), false}));
}

TEST(Markers, ActivityIsDatedOnlyWhileItAgreesWithTheIdleMarker) {
  const TempDir perch;
  EXPECT_EQ(read_activity_at(Perch::listed(perch.path())), PerchActivity{});
  stamp_activity_at(Perch::listed(perch.path()), true, 1700);
  EXPECT_EQ(perch.read(".activity"), "idle 1700");
  EXPECT_EQ(read_activity_at(Perch::listed(perch.path())), PerchActivity{});
  perch.write(".idle", "");
  EXPECT_EQ(read_activity_at(Perch::listed(perch.path())), (PerchActivity{true, 1700}));
  perch.write(".activity", "idle soon");
  EXPECT_EQ(read_activity_at(Perch::listed(perch.path())), PerchActivity{true});
}

// Its ticks and its nanoseconds, or its ticks alone as a marker written before said no more; what
// says neither says nothing of when, and one found empty is being written.
TEST(Markers, TheIdleMarkerSaysWhenItsReportWasMade) {
  const TempDir perch;
  const Perch at = Perch::listed(perch.path());
  EXPECT_FALSE(idle_report_made_at(at).there);
  must(mark_idle_at(at, {.ticks = 1700, .began_ns = 17'004'000'123}));
  EXPECT_EQ(perch.read(".idle"), "1700 17004000123\n");
  EXPECT_EQ(idle_report_made_at(at).made, (ReportMade{1700, 17'004'000'123}));
  must(mark_idle_at(at, {.ticks = 1700}));
  EXPECT_EQ(perch.read(".idle"), "1700\n");
  const struct {
    std::string_view said;
    std::optional<ReportMade> made;
    bool being_written;
  } cases[] = {
      {"1700\n", ReportMade{1700}, false},
      {"1700 17004000123", ReportMade{1700, 17'004'000'123}, false},
      {"", std::nullopt, true},
      {"soon", std::nullopt, false},
      {"1700 soon", std::nullopt, false},
  };
  for (const auto& [said, made, being_written] : cases) {
    perch.write(".idle", said);
    const IdleReportMade read = idle_report_made_at(at);
    EXPECT_TRUE(read.there) << said;
    EXPECT_EQ(read.made, made) << said;
    EXPECT_EQ(read.being_written, being_written) << said;
  }
}

// Asked again and again while the marker comes and goes, by its program, another process, and with
// the whole folder: each answer is the marker's of the moment.
TEST(Markers, ALookAtTheIdleMarkerFollowsEachChange) {
  const TempDir home;
  const Path folder = home / "bob";
  must(os::create_directories(folder));
  IdleLook look(Perch::listed(folder));
  EXPECT_FALSE(look.is_idle());
  EXPECT_FALSE(look.is_idle());
  home.write("bob/.idle", "");
  EXPECT_TRUE(look.is_idle());
  home.write("bob/other", "x");
  EXPECT_TRUE(look.is_idle());
  must(os::remove_file(folder / ".idle"));
  EXPECT_FALSE(look.is_idle());
  const auto run = os::testing::run_forked([&] { home.write("bob/.idle", ""); });
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_TRUE(look.is_idle());
  // Gone and back, or back and gone, between two looks: the last change tells.
  must(os::remove_file(folder / ".idle"));
  home.write("bob/.idle", "");
  EXPECT_TRUE(look.is_idle());
  home.write("bob/.idle.new", "");
  must(os::rename(folder / ".idle.new", folder / ".idle"));
  must(os::remove_file(folder / ".idle"));
  EXPECT_FALSE(look.is_idle());
  home.write("bob/.idle.new", "");
  must(os::rename(folder / ".idle.new", folder / ".idle"));
  EXPECT_TRUE(look.is_idle());
  must(os::rename(folder / ".idle", folder / ".idle.old"));
  EXPECT_FALSE(look.is_idle());
  home.write("bob/.idle", "");
  EXPECT_TRUE(look.is_idle());
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(look.is_idle());
  must(os::create_directories(folder));
  EXPECT_FALSE(look.is_idle());
  home.write("bob/.idle", "");
  EXPECT_TRUE(look.is_idle());
  std::filesystem::rename(folder, home / "gone");
  EXPECT_FALSE(look.is_idle());
}

// Whoever waits for a report sleeps on the look's descriptor: the marker's coming and going wakes
// it, and a program's writes to its files, many a second, do not.
TEST(Markers, ALookWakesItsWaiterForTheMarkerAndNotForWrites) {
  const TempDir home;
  const Path folder = home / "bob";
  must(os::create_directories(folder));
  home.write("bob/log", "a");
  IdleLook look(Perch::listed(folder));
  EXPECT_FALSE(look.change_fd().has_value());
  EXPECT_FALSE(look.is_idle());
  const os::FdRef changes = look.change_fd().value();
  const auto woken = [&] { return os::first_readable({changes}, os::Instant{}) == 0; };
  home.write("bob/log", "ab");
  EXPECT_FALSE(woken());
  home.write("bob/.idle", "");
  EXPECT_TRUE(woken());
  EXPECT_TRUE(look.is_idle());
  EXPECT_FALSE(woken());
  must(os::remove_file(folder / ".idle"));
  EXPECT_TRUE(woken());
  EXPECT_FALSE(look.is_idle());
}

// A look kept from turn to turn gives its watch back between them, and holds none meanwhile: at its
// next look it knows what changed while it held none, whoever took up the watch meanwhile.
TEST(Markers, ALookThatGaveItsWatchBackFollowsOnAtItsNextLook) {
  const TempDir home;
  const Path folder = home / "bob";
  must(os::create_directories(folder));
  must(os::create_directories(home / "ann"));
  IdleLook look(Perch::listed(folder));
  EXPECT_FALSE(look.is_idle());
  ASSERT_TRUE(look.change_fd().has_value());
  look.give_back();
  EXPECT_FALSE(look.change_fd().has_value());
  home.write("bob/.idle", "");
  EXPECT_TRUE(look.is_idle());
  look.give_back();
  must(os::remove_file(folder / ".idle"));
  EXPECT_FALSE(look.is_idle());
  look.give_back();
  EXPECT_FALSE(IdleLook(Perch::listed(home / "ann")).is_idle());
  home.write("bob/.idle", "");
  EXPECT_TRUE(look.is_idle());
}

std::size_t open_watches() {
  std::size_t watches = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    watches += std::filesystem::read_symlink(entry.path(), failed) == "anon_inode:inotify";
  }
  return watches;
}

// However many sessions' turns are passed at once, the looks hold a bounded share of the account's
// watches, which its other programs need too; the looks past them still follow each change. Those
// that end keep a few watches for the next, which follow their own folder alone.
TEST(Markers, LooksAtManyIdleMarkersHoldFewWatches) {
  const TempDir home;
  const std::size_t others = open_watches() - idle_look_watches_held();
  std::list<IdleLook> looks;
  for (std::size_t number = 0; number < 3 * most_idle_looks_watched; ++number) {
    const Path folder = home / fmt::format("ep{}", number);
    must(os::create_directories(folder));
    looks.emplace_back(Perch::listed(folder));
    EXPECT_FALSE(looks.back().is_idle());
  }
  EXPECT_EQ(open_watches(), others + most_idle_looks_watched);
  home.write(fmt::format("ep{}/.idle", looks.size() - 1), "");
  home.write("ep0/.idle", "");
  EXPECT_TRUE(looks.back().is_idle());
  EXPECT_TRUE(looks.front().is_idle());
  // Those that end give their watches to the looks that follow.
  looks.erase(looks.begin(), std::next(looks.begin(), 2 * most_idle_looks_watched));
  EXPECT_EQ(open_watches(), others + idle_look_watches_kept);
  IdleLook next(Perch::listed(home / "ep1"));
  EXPECT_FALSE(next.is_idle());
  EXPECT_TRUE(looks.back().is_idle());
  EXPECT_EQ(open_watches(), others + idle_look_watches_kept);
  // A kept watch follows the folder of its new look, and no longer that of its last.
  const auto woken = [&] {
    return os::first_readable({next.change_fd().value()}, os::Instant{}) == 0;
  };
  for (std::size_t number = 0; number < most_idle_looks_watched; ++number) {
    if (number == 1) continue;
    home.write(fmt::format("ep{}/.idle", number), "again");
    must(os::remove_file(home / fmt::format("ep{}/.idle", number)));
  }
  EXPECT_FALSE(woken());
  home.write("ep1/.idle", "");
  EXPECT_TRUE(woken());
  EXPECT_TRUE(next.is_idle());
  looks.clear();
  EXPECT_EQ(open_watches(), others + idle_look_watches_kept);
}

// A session's turns follow one another, each with a look of its own that takes up the watch of
// the last on the same folder: whatever became of the marker or of the folder between two turns,
// the next look tells the marker of the moment and wakes for its changes.
TEST(Markers, TurnsAfterTurnsFollowTheMarkerThroughAKeptWatch) {
  const TempDir home;
  const Path folder = home / "bob";
  const auto between = std::to_array<std::pair<const char*, std::function<void()>>>({
      {"nothing", [] {}},
      {"marker made", [&] { home.write("bob/.idle", ""); }},
      {"marker gone", [&] { std::filesystem::remove(folder / ".idle"); }},
      {"marker gone and made again",
       [&] {
         std::filesystem::remove(folder / ".idle");
         home.write("bob/.idle", "");
       }},
      {"marker moved away", [&] { std::filesystem::rename(folder / ".idle", home / "idle"); }},
      {"marker moved in",
       [&] {
         std::filesystem::remove(folder / ".idle");
         home.write("bob/.idle.new", "");
         std::filesystem::rename(folder / ".idle.new", folder / ".idle");
       }},
      {"marker written and gone",
       [&] {
         home.write("bob/.idle", "again");
         std::filesystem::remove(folder / ".idle");
       }},
      {"folder made again",
       [&] {
         std::filesystem::remove_all(folder);
         must(os::create_directories(folder));
       }},
      {"folder moved away and made again",
       [&] {
         std::filesystem::rename(folder, home / "moved");
         must(os::create_directories(folder));
         home.write("moved/.idle", "");
       }},
      {"another folder's turn",
       [&] {
         IdleLook other(Perch::listed(home / "ann"));
         EXPECT_FALSE(other.is_idle());
       }},
  });
  must(os::create_directories(folder));
  must(os::create_directories(home / "ann"));
  {
    IdleLook(Perch::listed(folder)).is_idle();
  }
  for (const auto& [what, change] : between) {
    SCOPED_TRACE(what);
    change();
    std::filesystem::remove_all(home / "moved");
    IdleLook look(Perch::listed(folder));
    const bool idle = os::exists(folder / ".idle");
    EXPECT_EQ(look.is_idle(), idle);
    const os::FdRef changes = look.change_fd().value();
    const auto woken = [&] { return os::first_readable({changes}, os::Instant{}) == 0; };
    home.write("ann/.idle", "");
    std::filesystem::remove(home / "ann/.idle");
    EXPECT_FALSE(woken());
    std::filesystem::remove(folder / ".idle");
    EXPECT_EQ(woken(), idle);
    EXPECT_FALSE(look.is_idle());
    home.write("bob/.idle", "");
    EXPECT_TRUE(woken());
    EXPECT_TRUE(look.is_idle());
  }
}

// The number of the folder watch that an inotify instance holds (in hex), which changes as it is
// pointed at another folder, or at the same one again.
int watch_number(os::FdRef watch) {
  const std::string info =
      os::read_file(Path(fmt::format("/proc/self/fdinfo/{}", watch.get()))).value_or("");
  const auto at = info.find("inotify wd:");
  return at == std::string::npos ? 0 : std::stoi(info.substr(at + 11), nullptr, 16);
}

// A few sessions whose turns follow one another, never two at once, each keep following their own
// folder through the watch that their last turn gave back: none is pointed away at another's.
TEST(Markers, SessionsWhoseTurnsFollowOneAnotherKeepTheirOwnWatches) {
  const TempDir home;
  const std::array<std::string, 3> names = {"ann", "bob", "cid"};
  std::map<std::string, int> numbers;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& name : names) {
      SCOPED_TRACE(fmt::format("round {}, {}", round, name));
      must(os::create_directories(home / name));
      IdleLook look(Perch::listed(home / name));
      EXPECT_FALSE(look.is_idle());
      const int number = watch_number(look.change_fd().value());
      ASSERT_NE(number, 0);
      if (round > 0) {
        EXPECT_EQ(number, numbers[name]);
      }
      numbers[name] = number;
    }
  }
}

TEST(Markers, TheFirstBoundaryEchoIsTakenOnce) {
  const TempDir perch;
  record_boundary_echo(Perch::listed(perch.path()), " first\n");
  record_boundary_echo(Perch::listed(perch.path()), "second");
  EXPECT_EQ(take_boundary_echo_at(Perch::listed(perch.path())), "first");
  EXPECT_EQ(take_boundary_echo_at(Perch::listed(perch.path())), std::nullopt);
  record_boundary_echo(Perch::listed(perch.path()), " ");
  EXPECT_EQ(take_boundary_echo_at(Perch::listed(perch.path())), std::nullopt);
  EXPECT_THAT(perch.names(), ElementsAre());
}

TEST(WebRoot, IsCreatedOnlyWhereItBelongs) {
  const TempDir dir;
  const Path adapters = dir / "home/adapters";
  for (const char* name : {"", "..", "a/b", "a:b", "a\u00a0b"}) {
    EXPECT_THAT(create_adapter_web_dir_at(adapters, name), FailsWith(ErrorKind::invalid_input));
  }
  EXPECT_THAT(dir.names(), ElementsAre());

  EXPECT_EQ(create_adapter_web_dir_at(adapters, "own"), adapters / "own/web");
  EXPECT_EQ(validate_adapter_web_dir_in(adapters, "own"), adapters / "own/web");

  must(os::create_directory(dir / "elsewhere"));
  must(os::create_symlink(dir / "elsewhere", adapters / "moved"));
  EXPECT_EQ(create_adapter_web_dir_at(adapters, "moved").error().text,
            fmt::format("adapter web root is redirected outside its core-owned path: {}/moved",
                        adapters));
  EXPECT_THAT(dir.names("elsewhere"), ElementsAre());
  must(os::create_directory(dir / "elsewhere/web"));
  EXPECT_THAT(validate_adapter_web_dir_in(adapters, "moved"), FailsWith(ErrorKind::invalid_input));
}

TEST(DaemonStart, IsLockedAndInhibited) {
  const TestHome home;
  const auto held = must(spawn_lock(home));
  EXPECT_THAT(os::FileLock::acquire(home / "daemon-spawn.lock", {.deadline = 0s}),
              FailsWith(ErrorKind::timed_out));

  must(clear_stop_inhibit(home));
  must(set_stop_inhibit(home, home.clock));
  EXPECT_TRUE(stop_inhibited(home));
  EXPECT_EQ(home.dir.read("daemon-stop.inhibit"), "stopped_by_operator_at_epoch_secs=1700000000\n");
  must(clear_stop_inhibit(home));
  EXPECT_FALSE(stop_inhibited(home));
}

TEST(Breadcrumbs, StopWhenTheFileIsFull) {
  const TestHome home;
  const std::string line = "t=1700000000000 step\n";
  breadcrumb(home, "rc.log", "step", home.clock);
  EXPECT_EQ(home.dir.read("logs/obs/rc.log"), line);

  constexpr std::size_t nearly_full = (32 << 20) - 1;
  std::filesystem::resize_file(home / "logs/obs/rc.log", nearly_full);
  breadcrumb(home, "rc.log", "step", home.clock);
  breadcrumb(home, "rc.log", "step", home.clock);
  EXPECT_EQ(must(os::file_info(home / "logs/obs/rc.log")).size, nearly_full + line.size());
}

}  // namespace
}  // namespace kiv::home
