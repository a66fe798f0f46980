// The node's settings, daemon.json. Whoever needs a value loads the file afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::home {

// Only the exact text "disabled" disables.
enum class RelayMode { preset, disabled };
const json::Names<RelayMode>& shape_of(json::For<RelayMode>);

// An endpoint that every start of the daemon starts too.
struct StartupEndpoint {
  std::string id;  // Unchecked: one bad entry must not void the other settings.
  std::string adapter;
  std::optional<std::string> cwd;

  bool operator==(const StartupEndpoint&) const = default;
};
const json::Shape<StartupEndpoint>& shape_of(json::For<StartupEndpoint>);

// A relay server of the user's, for peers that cannot reach this node directly.
struct RelayServer {
  std::string url;  // "turn:198.51.100.7:3478" or "turn:relay.example.org:3478"; checked at use.
  std::string username;
  std::string credential;

  bool operator==(const RelayServer&) const = default;
};
const json::Shape<RelayServer>& shape_of(json::For<RelayServer>);

// The members are the file's keys, and one that is missing or null has the value given here. No
// number has bounds: make a duration of it with os::from_ms, and expect 0.
struct DaemonConfig {
  std::uint64_t pulse_period_ms = 5'000;
  std::uint64_t protection_window_ms = 2'000;
  std::uint64_t crash_grace_ms = 2'000;
  bool full_auto_update = false;
  RelayMode relay = RelayMode::preset;
  // None unless the user names some; "relay": "disabled" turns them off too.
  std::vector<RelayServer> relay_servers;
  // Nodes of the wide-area lookup, "HOST:PORT", from which this node publishes its address record
  // and finds peers by id. None unless the user names some.
  std::vector<std::string> lookup_servers;
  bool peer_pump = true;
  std::uint64_t registry_pump_period_ms = 30'000;
  std::uint64_t registry_evict_after_ms = 300'000;
  std::uint64_t notif_pump_period_ms = 15'000;
  std::uint64_t sync_pull_period_ms = 60'000;
  std::uint64_t update_check_period_ms = 3'600'000;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  // Advertised for an endpoint that has no description of its own.
  std::optional<std::string> resources_blurb;
  std::vector<std::string> detached_subnets;
  std::uint64_t worker_reap_ttl_secs = 86'400;
  std::vector<StartupEndpoint> startup_endpoints;
  std::optional<std::uint16_t> docs_port;
  std::optional<std::uint16_t> lan_bootstrap_port;

  bool operator==(const DaemonConfig&) const = default;

  static Path default_path(const Home& home);

  // All defaults when the file is absent. A file with any fault is reported once, with its damage,
  // and reads as it did when this process last read it whole, or else as all defaults.
  static DaemonConfig load(const Home& home);

  // The one way to save: locks, loads, calls `change` and replaces the file. A file that is there
  // but cannot be read is left as it is, and the error names it.
  static Result<> update(const Home& home, const std::function<void(DaemonConfig&)>& change);

  // True when it took the place of an entry with the same id.
  static Result<bool> upsert_startup_endpoint(const Home& home, const StartupEndpoint& endpoint);
  // True when there was such an entry.
  static Result<bool> remove_startup_endpoint(const Home& home, std::string_view id);
};
const json::Shape<DaemonConfig>& shape_of(json::For<DaemonConfig>);

}  // namespace kiv::home
