#include "link/transport/testing/turn_server.h"

#include <csignal>

#include "base/os/spawn.h"
#include "base/os/testing/results.h"

namespace kiv::transport::testing {

using os::testing::must;

TurnServer::TurnServer(const std::string& ip)
    : addr_(must(os::SocketAddr::parse((ip.find(':') == std::string::npos ? ip : "[" + ip + "]") +
                                       ":3478"))),
      child_(must(os::spawn(
          {.name = "turnserver",
           .args = {"--listening-ip=" + ip, "--relay-ip=" + ip, "--listening-port=3478",
                    "--min-port=49152", "--max-port=49999", "--lt-cred-mech", "--user=kiv:secret",
                    "--realm=kiv.test", "--allow-loopback-peers", "--no-cli", "--no-tls",
                    "--no-dtls", "--no-stdout-log", "--log-file=" + (dir_ / "turn.log").string(),
                    "--userdb=" + (dir_ / "turndb").string(),
                    "--pidfile=" + (dir_ / "turn.pid").string()}},
          {.leads = os::Leads::group}))) {}

TurnServer::~TurnServer() {
  std::ignore = child_.signal_group(SIGKILL);
  std::ignore = child_.wait();
}

transport::TurnServer TurnServer::account(std::string password) const {
  return {addr_, "kiv", std::move(password)};
}

}  // namespace kiv::transport::testing
