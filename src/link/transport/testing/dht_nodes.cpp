#include "link/transport/testing/dht_nodes.h"

#include <csignal>

#include "base/os/spawn.h"
#include "base/os/testing/results.h"

namespace kiv::transport::testing {

using namespace std::chrono_literals;
using os::testing::must;

namespace {

os::Child start_nodes(const std::string& ip, int count, os::Pipe& ready) {
  auto child =
      must(os::spawn({.name = "/usr/bin/python3",
                      .args = {KIV_DHT_NODES_SCRIPT, ip, "6881", std::to_string(count)}},
                     {.out = ready.writer, .err = os::Stdio::inherit, .leads = os::Leads::group}));
  ready.writer = {};
  return child;
}

}  // namespace

DhtNodes::DhtNodes(const std::string& ip, int count)
    : first_(must(os::SocketAddr::parse(ip.contains(':') ? "[" + ip + "]:6881" : ip + ":6881"))),
      ready_(must(os::make_pipe())),
      child_(start_nodes(ip, count, ready_)) {
  std::array<char, 6> said{};
  must(os::set_nonblocking(ready_.reader));
  must(os::read_exact(ready_.reader, said, 30s));
}

DhtNodes::~DhtNodes() {
  std::ignore = child_.signal_group(SIGKILL);
  std::ignore = child_.wait();
}

}  // namespace kiv::transport::testing
