#include "link/transport/testing/turn_server.h"

#include <csignal>
#include <filesystem>

#include "base/os/spawn.h"
#include "base/os/testing/results.h"

namespace kiv::transport::testing {

using os::testing::must;

namespace {

// The relay ports, in two halves that starts take in turn.
constexpr int first_port = 49152;
constexpr int half_of_the_ports = 424;

os::Child spawn_server(const std::string& ip, const std::filesystem::path& dir, int start,
                       const std::string& password = "secret") {
  const int min_port = first_port + (start % 2) * half_of_the_ports;
  const int max_port = min_port + half_of_the_ports - 1;
  return must(os::spawn(
      {.name = "turnserver",
       .args = {"--listening-ip=" + ip, "--relay-ip=" + ip, "--listening-port=3478",
                "--min-port=" + std::to_string(min_port), "--max-port=" + std::to_string(max_port),
                "--lt-cred-mech", "--user=kiv:" + password, "--realm=kiv.test",
                "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--no-stdout-log",
                "--log-file=" + (dir / "turn.log").string(),
                "--userdb=" + (dir / "turndb").string(),
                "--pidfile=" + (dir / "turn.pid").string()}},
      {.leads = os::Leads::group}));
}

}  // namespace

TurnServer::TurnServer(const std::string& ip, Start start)
    : ip_(ip),
      addr_(must(os::SocketAddr::parse((ip.find(':') == std::string::npos ? ip : "[" + ip + "]") +
                                       ":3478"))) {
  if (start == Start::now) child_ = spawn_server(ip_, dir_.path(), starts_++);
}

void TurnServer::restart(const std::string& password) {
  stop();
  child_ = spawn_server(ip_, dir_.path(), starts_++, password);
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
