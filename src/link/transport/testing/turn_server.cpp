#include "link/transport/testing/turn_server.h"

#include <csignal>
#include <filesystem>

#include "base/os/spawn.h"
#include "base/os/testing/results.h"

namespace kiv::transport::testing {

using os::testing::must;

namespace {

os::Child spawn_server(const std::string& ip, const std::filesystem::path& dir,
                       const std::string& password = "secret") {
  return must(os::spawn(
      {.name = "turnserver",
       .args = {"--listening-ip=" + ip, "--relay-ip=" + ip, "--listening-port=3478",
                "--min-port=49152", "--max-port=49999", "--lt-cred-mech", "--user=kiv:" + password,
                "--realm=kiv.test", "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls",
                "--no-stdout-log", "--log-file=" + (dir / "turn.log").string(),
                "--userdb=" + (dir / "turndb").string(),
                "--pidfile=" + (dir / "turn.pid").string()}},
      {.leads = os::Leads::group}));
}

}  // namespace

TurnServer::TurnServer(const std::string& ip, Start start)
    : ip_(ip),
      addr_(must(os::SocketAddr::parse((ip.find(':') == std::string::npos ? ip : "[" + ip + "]") +
                                       ":3478"))) {
  if (start == Start::now) child_ = spawn_server(ip_, dir_.path());
}

void TurnServer::restart(const std::string& password) {
  stop();
  child_ = spawn_server(ip_, dir_.path(), password);
}

void TurnServer::stop() {
  if (!child_) return;
  std::ignore = child_->signal_group(SIGKILL);
  std::ignore = child_->wait();
  child_.reset();
}

TurnServer::~TurnServer() { stop(); }

transport::TurnServer TurnServer::account(std::string password) const {
  return {addr_, "kiv", std::move(password)};
}

}  // namespace kiv::transport::testing
