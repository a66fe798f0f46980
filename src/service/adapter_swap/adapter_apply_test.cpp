// A new version of an adapter installed under a session of a real broker that runs it.

#include "service/adapter_swap/adapter_apply.h"

#include <sys/ptrace.h>

#include <csignal>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "core/adapter/testing/install.h"
#include "core/home/perch.h"
#include "service/broker/testing/test_broker.h"
#include "service/supervisor/service_dir.h"
#include "service/supervisor/service_set.h"

namespace kiv::adapter_swap {
namespace {

using namespace std::chrono_literals;
using broker::SessionRef;
using broker::Translator;
using broker::testing::TestBroker;
using broker::testing::TestClient;
using os::testing::must;
using os::testing::wait_until;
using ::testing::HasSubstr;

// A translation program that, for each message, does `on_event` with the message in $said.
constexpr std::string_view program = R"(
text() {{ printf '{{"text":"%s"}}\n' "$1"; }}
commit() {{ echo '{{"commit":false}}'; }}
while read -r line; do
  case $line in *'"event"'*) said=${{line#*'"envelope":"'}}; said=${{said%'"}}'}}; {};; esac
done)";

// Without ESC, so that a probe draws no cursor report.
constexpr char echoing[] = R"(stty raw -echo; printf up; exec stdbuf -o0 tr -d '\033')";

// A tree of the adapter whose translation program does `on_event`.
class AdapterTree {
 public:
  AdapterTree(const Path& root, std::string_view on_event) : root_(root) {
    must(os::create_directories(root));
    must(os::write_file(
        root / "manifest.toml",
        "[adapter]\nname = \"demo\"\nversion = \"1\"\nmin_kiv_core_version = \"0.1\"\n"
        "[message-idle-translation-binary]\ncommand = \"{adapter_dir}/translate\"\n"));
    must(os::write_file(root / "translate", "#!/bin/sh\n" + fmt::format(program, on_event)));
    must(os::set_mode(root / "translate", 0755));
  }
  Translator::Command command() const { return {{(root_ / "translate").string()}}; }
  std::string str() const { return root_.string(); }

 private:
  Path root_;
};

// An installed version of the adapter, and a new one staged beside it.
class AdapterApplyTest : public ::testing::Test {
 protected:
  AdapterApplyTest() { std::signal(SIGPIPE, SIG_IGN); }

  // Starts bob's session of the installed version, whose program then says that it is idle.
  void host_installed(std::string adapter) {
    ipc::SpawnReq request = broker::testing::shell(echoing, "bob");
    request.translation_binary = installed.command();
    request.adapter = std::move(adapter);
    client.emplace(broker.connect());
    session = broker->sessions().get(client->spawn(request)).value();
    client->await_output("up");
    must(os::write_file(perch.idle_file(), ""));
  }

  mail::Fate send(std::string_view message) {
    return ipc::fate_of(client->call<ipc::EndpointInputDone>(
        ipc::EndpointInputReq{"bob", std::string(message), false}));
  }

  std::optional<std::string> fault() const {
    return broker.home.info("bob").hosting.translation_fault;
  }

  void TearDown() override {
    if (session) session->translator->stop();
    session.reset();
  }

  TestBroker broker;
  const home::Perch perch = broker.home.make_perch("bob", {.session_id = "s1"});
  std::optional<TestClient> client;
  SessionRef session;
  const AdapterTree installed{broker.home / "demo", R"(text "old<$said>"; commit)"};
  const AdapterTree staged{broker.home / "demo.next", R"(text "new<$said>"; commit)"};
};

TEST_F(AdapterApplyTest, RestartsThePrograms) {
  add_adapter_apply_kind(broker->kinds(), nullptr);
  host_installed("demo:fast");

  const ipc::AdapterApplyReq unplannable{"demo", staged.str() + ".gone", installed.str()};
  EXPECT_THAT(client->refusal_of(unplannable),
              ::testing::StartsWith("crc swap failed (translations restarted on old version): "));
  EXPECT_EQ(send("one"), mail::Fate::typed);
  client->await_output("old<one>");

  client->call<ipc::AdapterApplied>(ipc::AdapterApplyReq{"demo", staged.str(), installed.str()});
  EXPECT_EQ(send("two"), mail::Fate::typed);
  client->await_output("new<two>");
  EXPECT_EQ(fault(), std::nullopt);
}

// A service that cannot be shown to have stopped may still hold the adapter's files.
TEST_F(AdapterApplyTest, StopsBeforeAnythingMovesWhileAServiceMayStillRun) {
  broker.home.dir.write("sources/demo/run",
                        "cd \"$KIV_SERVICE_DIR\"; echo $$ >runs\nexec sleep 600\n");
  adapter::testing::install(
      broker.home, "demo",
      "[service]\ncommand = 'sh {adapter_dir}/run'\nstart = 'boot'\nstop_grace_ms = 1\n");
  const auto services = std::make_shared<supervisor::ServiceSet>(
      broker.home, supervisor::SupervisionTuning{.kill_wait = 50ms});
  services->reconcile(supervisor::ReconcileReason::registration);
  const Path runs = supervisor::ServiceDir(broker.home, "demo").path() / "runs";
  os::Pid pid = 0;
  ASSERT_TRUE(wait_until([&] {
    pid = text::parse_unsigned<os::Pid>(text::trim(os::read_file(runs).value_or(""))).value_or(0);
    return pid != 0 && os::exe_basename(pid) == "sleep";
  }));
  // A traced process halts on its way out, until its tracer lets go.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT), 0);
  add_adapter_apply_kind(broker->kinds(), services.get());
  host_installed("demo");

  EXPECT_EQ(client->refusal_of(ipc::AdapterApplyReq{"demo", staged.str(), installed.str()}),
            "resident service demo did not stop (KillUnconfirmed) — refusing to swap bits it may "
            "still hold");
  EXPECT_THAT(os::read_file(broker.home / "demo/translate").value_or(""), HasSubstr("old<"));
  EXPECT_EQ(send("one"), mail::Fate::typed);
  client->await_output("old<one>");

  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  services->stop_all();
  EXPECT_TRUE(wait_until([&] { return os::provably_gone(pid); }));
}

}  // namespace
}  // namespace kiv::adapter_swap
