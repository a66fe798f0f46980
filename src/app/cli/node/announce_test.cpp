#include "app/cli/node/announce.h"

#include <gmock/gmock.h>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/os/thread.h"
#include "core/home/daemon_start.h"
#include "core/home/testing/test_home.h"
#include "core/trust/attachment.h"
#include "core/trust/testing/subnets.h"
#include "link/ipc/socket_names.h"
#include "service/broker/seed_server.h"

namespace kiv::cli {
namespace {

using os::testing::must;
using os::testing::run_forked;

TEST(EnsureDaemonAnnounced, AnOperatorsStopHoldsAndIsNotCalledOnline) {
  const home::testing::TestHome home;
  must(home::set_stop_inhibit(home, home.clock));

  const auto run = run_forked([&] { os::exit_process(ensure_daemon_announced(home)); });

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "kiv-core daemon is offline - coming online...\n"
            "DAEMON_START_DECLINED: daemon stopped by operator — kiv node start to resume\n");
}

TEST(EnsureDaemonAnnounced, SpeaksOnlyWhenItStartsTheDaemon) {
  const home::testing::TestHome home;
  trust::testing::hold_subnet(home, "lab");
  trust::testing::hold_subnet(home, "work");
  must(trust::AttachmentStore::reset_to(home, {"work"}));
  home.dir.write("systemd/user/kiv-daemon.service", "");
  home.dir.write_script("systemctl", ": >\"$XDG_CONFIG_HOME/started\"");

  const auto run = run_forked([&] {
    os::unset_env("KIV_HOME");
    os::set_env("XDG_CONFIG_HOME", home.root().string());
    os::set_env("PATH", home.root().string());
    must(os::start_detached("unit", [&] {
      if (!os::testing::wait_until([&] { return os::exists(home / "started"); })) return;
      must(must(broker::SeedServer::bind(ipc::seed_socket_name(home))).serve());
    }));
    os::exit_process(ensure_daemon_announced(home) + ensure_daemon_announced(home));
  });

  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err,
              ::testing::MatchesRegex(
                  "kiv-core daemon is offline - coming online...\n"
                  "DAEMON_AUTOSTART: [^\n]*\n"
                  "kiv-core daemon: online - [^\n]*…\\)\n"
                  "kiv subnets joined\n(─){18}\n  lab: attached\n  work: detached\n(─){40}\n"));
}

}  // namespace
}  // namespace kiv::cli
