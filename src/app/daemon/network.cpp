#include "app/daemon/network.h"

#include <algorithm>

#include "base/os/output.h"
#include "core/home/daemon_config.h"
#include "core/trust/node_key.h"
#include "link/transport/path/host_port.h"
#include "service/firewall/inbound_check.h"
#include "service/nethost/net_kinds.h"
#include "service/nethost/pairhost/pairing_kinds.h"
#include "service/notify/notifier.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds longest_retry_delay = 30s;
// How long the start waits for the lookup servers' names.
constexpr std::chrono::seconds lookup_server_time = 2s;

transport::RelayChoice relay_choice(const home::DaemonConfig& config) {
  using transport::RelayChoice;
  if (config.relay == home::RelayMode::disabled) return RelayChoice::disabled();
  if (config.relay_servers.empty()) return RelayChoice::preset();
  std::vector<transport::TurnServer> servers;
  std::vector<std::string> urls;
  std::vector<transport::RelayState> unusable;
  for (const home::RelayServer& server : config.relay_servers) {
    // A name is looked up by the relayed path, away from the daemon's start.
    auto found = transport::turn_server_at(server.url, server.username, server.credential);
    if (!found) {
      os::report("NET_RELAY_FAIL: {} — going on without it", found.error());
      // `kiv node status` names the server on the same line: this says only what is wrong.
      unusable.push_back({.server = server.url, .failure = "not of the form turn:HOST:PORT"});
      continue;
    }
    servers.push_back(*std::move(found));
    urls.push_back(server.url);
  }
  return RelayChoice::turn(std::move(servers), std::move(urls), std::move(unusable));
}

// A name that has addresses of both families is reached over IPv4, which every host has. The names
// are looked up side by side, and only for a while: a resolver that does not answer must not hold
// up the daemon's start.
std::vector<os::SocketAddr> lookup_servers(const home::DaemonConfig& config) {
  using transport::HostLookup;
  struct Asked {
    const std::string& server;
    Result<std::shared_ptr<HostLookup>> v4, v6;
  };
  std::vector<Asked> asked;
  for (const std::string& server : config.lookup_servers) {
    asked.push_back({server, HostLookup::start(server, os::IpFamily::v4),
                     HostLookup::start(server, os::IpFamily::v6)});
  }
  const os::Deadline until(lookup_server_time);
  const auto answer = [&](const Result<std::shared_ptr<HostLookup>>& lookup) {
    if (!lookup) return std::optional<Result<os::SocketAddr>>(fail(lookup.error()));
    return (*lookup)->wait(until);
  };
  std::vector<os::SocketAddr> servers;
  for (const Asked& each : asked) {
    auto found = answer(each.v4);
    if (!found || !*found) {
      if (auto v6 = answer(each.v6); v6 && *v6) found = *v6;
    }
    if (found && *found) {
      servers.push_back(**found);
      continue;
    }
    const Error why =
        found ? found->error()
              : Error{ErrorKind::timed_out,
                      fmt::format("its host was not found within {}s", lookup_server_time.count())};
    os::report("NET_LOOKUP_FAIL: lookup server {:?}: {} — going on without it", each.server, why);
  }
  return servers;
}

bool try_start_net(nethost::NetHost& host) {
  const auto config = home::DaemonConfig::load(host.home());
  const auto bound =
      host.bind({.relay = relay_choice(config), .lookup_servers = lookup_servers(config)});
  if (!bound) {
    os::report("NET_BIND_FAIL: {} — broker runs net-less", bound.error());
    return false;
  }
  // Peers reach the node on this port: whether the host's firewall lets them is worth a warning.
  if (const auto port = host.endpoint()->bound_port()) {
    firewall::inbound::verify_and_record_self(host.home(), *port);
  }
  return true;
}

void net_retry_attach(nethost::NetHost& host) {
  for (std::chrono::seconds delay = 1s;;) {
    os::sleep_for(delay);
    if (try_start_net(host)) break;
    delay = std::min(2 * delay, longest_retry_delay);
    os::report("NET_BIND_RETRY: net still unavailable, retrying in {}s", delay.count());
  }
  os::report("NET_ATTACHED: net endpoint bound on retry — brain starts the consumers");
}

}  // namespace

Result<std::shared_ptr<nethost::NetHost>> start_network(const Home& home) {
  auto identity = trust::load_or_create_node_key(home);
  if (!identity) {
    os::report("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry: {}",
               identity.error());
    return nullptr;
  }
  auto host = KIV_TRY(nethost::NetHost::start(home, *std::move(identity)));
  if (!try_start_net(*host)) {
    KIV_TRY(os::start_detached("net-retry", [host] { net_retry_attach(*host); }));
  }
  return host;
}

void add_network_kinds(broker::KindTable& kinds, const std::shared_ptr<nethost::NetHost>& host) {
  nethost::add_net_kinds(kinds, host);
  nethost::add_pairing_kinds(kinds, host, [host](mail::Notice notice) -> Result<> {
    auto notifier = KIV_TRY(notify::Notifier::open(host->home()));
    KIV_TRY(notifier.produce_and_first_fire(host->node_id(), std::move(notice)));
    return {};
  });
}

}  // namespace kiv::daemon
