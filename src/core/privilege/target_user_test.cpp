#include "core/privilege/target_user.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "base/os/environment.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::privilege {
namespace {

using os::testing::ForkedRun;
using os::testing::must;
using os::testing::TempDir;

// In a child: "NAME=value …" becomes its whole environment.
void use_only(std::string_view variables) {
  ::clearenv();
  for (const std::string_view variable : text::split_whitespace(variables)) {
    const auto [name, value] = *text::split_once(variable, "=");
    os::set_env(name, value);
  }
}

std::string_view basis_word(ActingBasis basis) {
  switch (basis) {
    using enum ActingBasis;
    case sudo: return "sudo";
    case pkexec: return "pkexec";
    case default_user: return "recorded";
    case elected: return "elected";
  }
  return "?";
}

// Standard input becomes a terminal on which `typed` waits to be read. Gives the terminal's other
// side, which is to stay open until then.
os::Fd type_on_terminal(std::string_view typed) {
  os::Fd terminal(::posix_openpt(O_RDWR | O_NOCTTY));
  EXPECT_TRUE(terminal && ::grantpt(terminal.get()) == 0 && ::unlockpt(terminal.get()) == 0);
  const os::Fd keyboard = must(os::open_file(::ptsname(terminal.get()), O_RDWR | O_NOCTTY));
  must(os::write_all(terminal, typed));
  ::dup2(keyboard.get(), STDIN_FILENO);
  return terminal;
}

// Decides in a child with the given variables, and prints "name uid gid home" and why, or that it
// refused. Without an answer to type, there is no terminal.
ForkedRun decide(const Path& record, std::string_view variables,
                 std::optional<std::string_view> typed = std::nullopt) {
  return os::testing::run_forked([&] {
    const os::Fd terminal = typed ? type_on_terminal(*typed) : os::Fd();
    if (!typed) ::dup2(must(os::open_file("/dev/null")).get(), STDIN_FILENO);
    use_only(variables);
    const auto target = target_user_of_root(record);
    if (!target) {
      os::print("refused: {}", target.error());
    } else if (*target) {
      const SudoInvoker& account = (*target)->account;
      os::print("{} {} {} {} {}", account.user.value_or("-"), account.uid, account.gid,
                account.home.value_or("-"), basis_word((*target)->basis));
    }
  });
}

// Every Debian system has these two accounts.
constexpr std::string_view daemon = "daemon 1 1 /usr/sbin";
constexpr std::string_view bin = "bin 2 2 /bin";
constexpr std::string_view sudo_by_bin = "SUDO_UID=2 SUDO_GID=2 SUDO_USER=bin";

std::string as(std::string_view account, std::string_view basis) {
  return fmt::format("{} {}", account, basis);
}

// The account that ran the process outweighs the record, which serves the runs that name nobody.
TEST(TargetUser, IsTheInvokerOrElseTheRecordedAccount) {
  const struct {
    std::string_view record, variables;
    std::string target;
  } cases[] = {
      {"\n daemon \n", "", as(daemon, "recorded")},
      {"daemon\n", sudo_by_bin, as(bin, "sudo")},
      {"daemon\n", "SUDO_UID=2 SUDO_GID=2", as("- 2 2 /bin", "sudo")},
      {"daemon\n", "PKEXEC_UID=2", as(bin, "pkexec")},
      {"daemon\n", "PKEXEC_UID=0", as(daemon, "recorded")},
      {"daemon\n", "SUDO_UID=0 SUDO_GID=0 SUDO_USER=root", as(daemon, "recorded")},
      {"", "PKEXEC_UID=2", as(bin, "pkexec")},
      {"", "SUDO_UID=+2 SUDO_GID=0", as("- 2 2 /bin", "sudo")},
      // The group is the account's own, whatever SUDO_GID names; an unknown one has none.
      {"daemon\n", "SUDO_UID=2 SUDO_GID=0 SUDO_USER=bin", as(bin, "sudo")},
      {"daemon\n", "SUDO_UID=2 SUDO_GID=6 SUDO_USER=bin", as(bin, "sudo")},
      {"", "SUDO_UID=4000000000 SUDO_GID=0", as("- 4000000000 65534 -", "sudo")},
      {"root\n", "", ""},
      {"", "PKEXEC_UID=0", ""},
      {"", "SUDO_UID=0 SUDO_GID=0 SUDO_USER=root", ""},
      {"", "SUDO_UID=2 SUDO_USER=bin", ""},
      {"", "SUDO_UID=4294967298 SUDO_GID=2 SUDO_USER=bin", ""},
  };
  for (const auto& [record, variables, target] : cases) {
    const TempDir etc;
    const ForkedRun run = decide(etc.write("default-user", record), variables);
    EXPECT_EQ(run.out, target) << record << variables;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(etc.read("default-user"), record);
  }
}

TEST(TargetUser, IsElectedWhenNoKnownAccountIsRecorded) {
  const TempDir etc;
  for (const Path& record : {etc / "new/default-user", etc.write("stale", "no-such-user\n")}) {
    const ForkedRun run = decide(record, sudo_by_bin);
    EXPECT_EQ(run.out, as(bin, "elected"));
    EXPECT_EQ(run.err, fmt::format("ELECTED_DEFAULT_USER:bin (recorded in {})\n", record));
    EXPECT_EQ(etc.read(record), "bin\n");
  }
}

constexpr std::string_view question =
    "kiv: first elevated run — which account should the kiv daemon (and its state) run under? "
    "[bin]: ";

TEST(TargetUser, AFailedElectionStillGivesUpRoot) {
  const TempDir etc;
  for (const std::string_view typed : {" ghost \n", "root\n"}) {
    const ForkedRun unknown = decide(etc / "record", sudo_by_bin, typed);
    EXPECT_EQ(unknown.out, as(bin, "sudo"));
    EXPECT_EQ(unknown.err, fmt::format("{}ELECTION_UNKNOWN_USER:{} — using bin unelected\n",
                                       question, text::trim(typed)));
    EXPECT_THAT(etc.names(), testing::IsEmpty());
  }

  must(os::create_directory(etc / "record"));
  const ForkedRun unwritable = decide(etc / "record", sudo_by_bin);
  EXPECT_EQ(unwritable.out, as(bin, "elected"));
  EXPECT_EQ(unwritable.err,
            fmt::format("ELECTION_WRITE_FAIL:{}: Is a directory (os error 21)\n", etc / "record"));
}

// sudo names one account in both. A line that names two, or a name that no account has, could
// come from either account, or from neither: nothing is decided, asked or recorded.
TEST(TargetUser, IsNobodyWhereSudoUserAndSudoUidDisagree) {
  const struct {
    std::string_view record, variables, refusal;
  } cases[] = {
      {"", "SUDO_UID=2 SUDO_GID=2 SUDO_USER=daemon", "daemon (uid 1) and SUDO_UID bin (uid 2)"},
      {"daemon\n", "SUDO_UID=2 SUDO_GID=2 SUDO_USER=daemon",
       "daemon (uid 1) and SUDO_UID bin (uid 2)"},
      {"", "SUDO_UID=2 SUDO_GID=2 SUDO_USER=root", "root (uid 0) and SUDO_UID bin (uid 2)"},
      {"", "SUDO_UID=2 SUDO_GID=2 SUDO_USER=ghost", "no account and SUDO_UID bin (uid 2)"},
      {"", "SUDO_UID=+2 SUDO_USER=daemon", "daemon (uid 1) and SUDO_UID bin (uid 2)"},
      {"", "SUDO_UID=0 SUDO_GID=0 SUDO_USER=bin", "bin (uid 2) and SUDO_UID root (uid 0)"},
      {"daemon\n", "SUDO_UID=4000000000 SUDO_GID=0 SUDO_USER=bin PKEXEC_UID=2",
       "bin (uid 2) and SUDO_UID uid 4000000000, which no account has"},
  };
  for (const auto& [record, variables, refusal] : cases) {
    const TempDir etc;
    const Path path = record.empty() ? etc / "default-user" : etc.write("default-user", record);
    const ForkedRun run = decide(path, variables, "bin\n");
    EXPECT_EQ(run.out, fmt::format("refused: SUDO_USER names {}", refusal)) << variables;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(etc.names(), testing::SizeIs(record.empty() ? 0 : 1));
    if (!record.empty()) {
      EXPECT_EQ(etc.read("default-user"), record);
    }
    const ForkedRun acted = os::testing::run_forked([&] {
      use_only(variables);
      for (const uid_t uid : {0, 1, 2}) EXPECT_FALSE(root_acts_for(uid, path)) << uid;
    });
    EXPECT_EQ(acted.status, 0) << variables;
  }
}

TEST(TargetUser, RootActsForTheElectedAccountAndTheInvoker) {
  const struct {
    std::string_view record, variables, accounts;
  } cases[] = {
      {"", "", ""},
      {"daemon\n", "", "1"},
      {"", sudo_by_bin, "2"},
      {"", "PKEXEC_UID=2", "2"},
      {"daemon\n", sudo_by_bin, "1 2"},
      {"no-such-user\n", "SUDO_UID=2 SUDO_USER=bin", ""},
  };
  for (const auto& [record, variables, accounts] : cases) {
    const TempDir etc;
    const Path path = etc.write("default-user", record);
    const ForkedRun run = os::testing::run_forked([&] {
      use_only(variables);
      std::vector<std::string> acted_for;
      for (const uid_t uid : {0, 1, 2, 3}) {
        if (root_acts_for(uid, path)) acted_for.push_back(std::to_string(uid));
      }
      os::print("{}", fmt::join(acted_for, " "));
    });
    EXPECT_EQ(run.out, accounts) << record << variables;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(etc.read("default-user"), record);
  }
}

// The first namespace maps the whole range of ids; a container's maps a range of them, and one that
// an account made with --map-root-user maps its root alone.
TEST(MayBecome, AnAccountThatTheNamespaceMaps) {
  const std::string_view machine = "         0          0 4294967295\n";
  const std::string_view container = "         0     100000      65536\n";
  const std::string_view own_root = "         0       1000          1\n";
  const std::string_view pieces = "0 1000 1\n1 100000 999\n2000 200000 1\n";
  const struct {
    std::string_view map;
    uid_t uid;
    bool mapped;
  } cases[] = {
      {machine, 0, true},      {machine, 1000, true},    {machine, 4294967294, true},
      {container, 1000, true}, {container, 65535, true}, {container, 65536, false},
      {own_root, 0, true},     {own_root, 1, false},     {own_root, 65534, false},
      {pieces, 999, true},     {pieces, 1000, false},    {pieces, 2000, true},
      {"", 0, false},          {"0 0\n", 0, false},
  };
  for (const auto& [map, uid, mapped] : cases) {
    EXPECT_EQ(maps_id(map, uid), mapped) << map << " " << uid;
  }
}

// Inside a namespace that leaves root out, root's folders show as the overflow id; inside one that
// maps root, or gives one of its own accounts that id, the id is an account's. Whether root is left
// out shows in the id under which the kernel's own files appear, not in the map: the root outside
// a namespace that nests in an account's is that account.
TEST(MayBeUnmapped, OnlyWhereTheNamespaceLeavesRootOut) {
  const struct {
    std::string_view map;
    uid_t root_here;
    bool may_be_root;
  } cases[] = {
      {"         0          0 4294967295\n", 0, false},      // The machine's own.
      {"         0       1000          1\n", 65534, true},   // An account's, with --map-root-user.
      {"0 1000 1\n1 100000 65536\n", 65534, false},          // Its own nobody.
      {"         0     100000      65536\n", 65534, false},  // A container's, with its own nobody.
      {"0 100000 1000\n", 65534, true},
      {"0 0 1\n", 0, false},        // Root alone.
      {"1000 0 1\n", 1000, false},  // Root under another id.
      {"1000 0 1\n", 65534, true},  // The account that made the namespace around, under its id.
      {"", 65534, true},
  };
  for (const auto& [map, root_here, may_be_root] : cases) {
    EXPECT_EQ(overflow_may_be_root(map, 65534, root_here), may_be_root) << map << root_here;
  }
}

}  // namespace
}  // namespace kiv::privilege
