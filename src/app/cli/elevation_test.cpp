#include "app/cli/elevation.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>

#include <gmock/gmock.h>

#include "app/cli/elevation_argv.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/run.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/escape.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;
using os::testing::ForkedRun;
using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::TempDir;

constexpr int nothing_ran = 77;
constexpr int refused_by_sudo = 78;
// sudo that runs the command, and says, when asked, that it would again without a password.
constexpr std::string_view admits_again = R"([ "$1" = -n ] || exit 4)";

// The line that a run prints carries its KIV_ variables; a test sets the ones it shows.
std::list<ScopedEnv> without_kiv_variables() {
  std::list<ScopedEnv> cleared;
  for (const auto& [name, value] : os::env_starting_with("KIV_")) {
    cleared.emplace_back(name, std::nullopt);
  }
  return cleared;
}

struct Desk {
  std::vector<std::string> programs;  // Each prints its name and arguments, then does `ending`.
  std::string ending = "exit 4";
  std::string display;  // The variable that says so.
  bool on_terminal = false;
};

void use_a_terminal() {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::dup2(slave, STDIN_FILENO);
  ::dup2(slave, STDERR_FILENO);
}

// Asks for `kiv leave lab` to be elevated, as an ordinary user.
ForkedRun elevate_at(const Desk& desk) {
  const TempDir bin;
  for (const std::string& name : desk.programs) {
    bin.write_script(name, fmt::format("echo {} \"$@\"; {}", name, desk.ending));
  }
  must(os::set_mode(bin.path(), 0755));
  return os::testing::run_forked([&] {
    if (desk.on_terminal) use_a_terminal();
    if (os::is_root()) must(os::checked(::setuid(65534)));
    ::clearenv();
    os::set_env("PATH", bin.path().native());
    if (!desk.display.empty()) os::set_env(desk.display, "");
    const Elevated tried = try_elevate_args(Argv{"leave", "lab"});
    ::wait(nullptr);  // For a window.
    os::exit_process(tried.refused_by_sudo ? refused_by_sudo : tried.status.value_or(nothing_ran));
  });
}

TEST(Elevation, TakesTheFirstRouteThatIsOpen) {
  const std::string line = current_exe_str() + " leave lab\n";
  const std::string via_pkexec =
      "ELEVATING: requesting privilege via pkexec (a polkit prompt will appear).\n";
  const std::string launched =
      "Elevated terminal launched — complete the prompt in the new window.\n";
  const std::vector<std::string> all = {"sudo", "pkexec", "xterm"};
  const std::pair<Desk, ForkedRun> cases[] = {
      {{.programs = all,
        .ending = std::string(admits_again),
        .display = "DISPLAY",
        .on_terminal = true},
       {4, "sudo " + line}},
      // One that sudo would not run for this account ran nothing that can be seen.
      {{.programs = all, .ending = "exit 1", .display = "DISPLAY", .on_terminal = true},
       {refused_by_sudo, "sudo " + line}},
      {{.programs = all, .display = "DISPLAY"}, {4, "pkexec " + line, via_pkexec}},
      {{.programs = all, .ending = "kill -9 $$", .display = "WAYLAND_DISPLAY"},
       {1, "pkexec " + line, via_pkexec}},
      {{.programs = {"sudo", "xterm", "gnome-terminal"}, .display = "DISPLAY"},
       {0, "gnome-terminal -e sudo " + line, launched}},
      {{.programs = {"xterm", "gnome-terminal"}, .display = "DISPLAY"}, {nothing_ran}},
      {{.programs = all}, {nothing_ran}},
      {{.programs = {"sudo"}, .display = "DISPLAY"}, {nothing_ran}},
      {{.programs = {"pkexec"}, .display = "DISPLAY", .on_terminal = true}, {nothing_ran}},
  };
  for (const auto& [desk, expected] : cases) {
    const ForkedRun run = elevate_at(desk);
    EXPECT_THAT(run, testing::FieldsAre(expected.status, expected.out, expected.err));
  }
}

TEST(Elevation, TheHintCanBePastedIntoAShell) {
  const Argv words = {"create", "my net", "it's", ""};
  const Invocation call(cmdline::Matches(words, {{"kiv"}}));
  const std::string line =
      text::shell_quote(current_exe_str()) + R"( create 'my net' 'it'\''s' '')";

  const TempDir bin;
  bin.write_script("sudo", "exit 4");
  const ScopedEnv path("PATH", bin.path().native());
  const auto cleared = without_kiv_variables();
  const ScopedEnv unset("KIV_HOME", "");
  const ScopedEnv no_home_at_all("HOME", std::nullopt);
  EXPECT_EQ(with_elevation_hint(call, "NO"), "NO\nre-run elevated:\n  sudo " + line);
  const ScopedEnv set("KIV_HOME", "/my home");
  EXPECT_EQ(with_elevation_hint(call, "NO"),
            "NO\nre-run elevated:\n  sudo env 'KIV_HOME=/my home' " + line);

  // Without sudo, the line is for an administrator to run.
  const ScopedEnv no_sudo("PATH", "/nonexistent");
  EXPECT_EQ(print_hint_command(false, {"kiv", "a b"}), "run as administrator:\n  kiv 'a b'");
  // Run as root, that line acts for this account, as a run through sudo would.
  const auto account = privilege::user_by_id(::getuid());
  const std::string names =
      fmt::format("SUDO_UID={} SUDO_GID={}{}", ::getuid(), ::getgid(),
                  account ? " SUDO_USER=" + text::shell_quote(*account->user) : "");
  EXPECT_EQ(with_elevation_hint(call, "NO"),
            "NO\nthere is no sudo here; run as administrator:\n  env " + names +
                " 'KIV_HOME=/my home' " + line);
  // The root run would take its HOME from the password file: the state home of this run goes
  // along, whether KIV_HOME chose it or HOME did.
  const ScopedEnv no_home("KIV_HOME", "");
  const ScopedEnv own_home("HOME", "/srv/ann's");
  const std::string state_home = R"( 'KIV_HOME=/srv/ann'\''s/.kiv-core' )";
  EXPECT_EQ(with_elevation_hint(call, "NO"),
            "NO\nthere is no sudo here; run as administrator:\n  env " + names + state_home + line);

  // Every other setting of the run goes along, by name, but for the secrets.
  const ScopedEnv time_server("KIV_NTP_SERVER", "off");
  const ScopedEnv no_firewall("KIV_INSTALL_NO_FIREWALL", "");
  const ScopedEnv spaced("KIV_DOCS_PORT", "70 00");
  const ScopedEnv token("KIV_API_TOKEN", "secret");
  const ScopedEnv link("KIV_LINK_TOKEN", "secret");
  const ScopedEnv not_ours("KIVX", "x");
  EXPECT_EQ(with_elevation_hint(call, "NO"),
            "NO\nthere is no sudo here; run as administrator:\n  env " + names +
                " 'KIV_DOCS_PORT=70 00'" + state_home +
                "KIV_INSTALL_NO_FIREWALL= KIV_NTP_SERVER=off " + line);
  // Where sudo would not run it, the line is the administrator's all the same.
  const ScopedEnv sudo_again("PATH", bin.path().native());
  EXPECT_EQ(with_elevation_hint(call, "NO", {.refused_by_sudo = true}),
            "NO\nsudo would not run it; run as administrator:\n  env " + names +
                " 'KIV_DOCS_PORT=70 00'" + state_home +
                "KIV_INSTALL_NO_FIREWALL= KIV_NTP_SERVER=off " + line);
}

// Once it has given root up, the elevated run takes HOME from the password file: a state home that
// this run's HOME chose elsewhere goes along through sudo too, and the usual line stays as short.
TEST(Elevation, TheLineThroughSudoKeepsAStateHomeThatHomeChoseElsewhere) {
  const TempDir bin;
  bin.write_script("sudo", "exit 4");
  must(os::set_mode(bin.path(), 0755));
  const ForkedRun run = os::testing::run_forked([&] {
    if (os::is_root()) must(os::checked(::setuid(65534)));
    ::clearenv();
    os::set_env("PATH", bin.path().native());
    const Argv words = {"create", "lab"};
    const Invocation call(cmdline::Matches(words, {{"kiv"}}));
    const std::string line = text::shell_quote(current_exe_str()) + " create lab";
    const auto account = privilege::user_by_id(::getuid());
    ASSERT_TRUE(account && account->home);

    os::set_env("HOME", *account->home);
    EXPECT_EQ(with_elevation_hint(call, "NO"), "NO\nre-run elevated:\n  sudo " + line);
    os::set_env("HOME", "/srv/ann's");
    EXPECT_EQ(with_elevation_hint(call, "NO"),
              "NO\nre-run elevated:\n  sudo env 'KIV_HOME=/srv/ann'\\''s/.kiv-core' " + line);
  });
  EXPECT_EQ(run.status, 0) << run.err << run.out;
}

TEST(Elevation, TheRunsSettingsSurviveAClearedEnvironmentAndAnotherDirectory) {
  const TempDir dir;
  const auto cleared = without_kiv_variables();
  const ScopedEnv home("KIV_HOME", "relative");
  const ScopedEnv time_server("KIV_NTP_SERVER", "off");
  for (const char* name : {"kiv", "v=1/kiv"}) {
    const Path exe = dir.write_script(name, R"(echo "$KIV_HOME" "$KIV_NTP_SERVER" "$@")");
    const Argv argv = rerun_argv(exe, Argv{"leave"});
    const os::Program rerun{.name = argv.front(),
                            .args = {argv.begin() + 1, argv.end()},
                            .cwd = "/",
                            .env = {{"KIV_HOME"}, {"KIV_NTP_SERVER"}}};
    EXPECT_EQ(must(os::run(rerun, {.deadline = 30s})).out,
              fmt::format("{}/relative off leave\n", must(os::current_directory())));
  }
}

}  // namespace
}  // namespace kiv::cli
