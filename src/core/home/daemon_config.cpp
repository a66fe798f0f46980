#include "core/home/daemon_config.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/output.h"

namespace kiv::home {
namespace {

// A key that is always written, and has its default when it is missing or null.
template <auto member>
json::Field<DaemonConfig> setting(std::string_view key) {
  using T = std::remove_cvref_t<decltype(DaemonConfig{}.*member)>;
  static const json::Via<T, std::optional<T>> form{
      [](const T& value) { return std::optional(value); },
      [](std::optional<T> value) -> Result<T> {
        return std::move(value).value_or(DaemonConfig{}.*member);
      }};
  return json::defaulted(key, member, form);
}

// Durable, since a file emptied by a crash would turn a disabled relay back on.
json::Store store_of(const Home& home) {
  return {.path = DaemonConfig::default_path(home), .durable = true};
}

}  // namespace

const json::Names<RelayMode>& shape_of(json::For<RelayMode>) {
  static const auto names =
      json::Names<RelayMode>{{RelayMode::preset, "preset"}, {RelayMode::disabled, "disabled"}}
          .otherwise(RelayMode::preset);
  return names;
}

const json::Shape<StartupEndpoint>& shape_of(json::For<StartupEndpoint>) {
  static const json::Shape<StartupEndpoint> shape{
      json::required("id", &StartupEndpoint::id),
      json::required("adapter", &StartupEndpoint::adapter),
      json::optional("cwd", &StartupEndpoint::cwd),
  };
  return shape;
}

const json::Shape<RelayServer>& shape_of(json::For<RelayServer>) {
  static const json::Shape<RelayServer> shape{
      json::required("url", &RelayServer::url),
      json::required("username", &RelayServer::username),
      json::required("credential", &RelayServer::credential),
  };
  return shape;
}

const json::Shape<DaemonConfig>& shape_of(json::For<DaemonConfig>) {
  static const json::Shape<DaemonConfig> shape{
      setting<&DaemonConfig::pulse_period_ms>("pulse_period_ms"),
      setting<&DaemonConfig::protection_window_ms>("protection_window_ms"),
      setting<&DaemonConfig::crash_grace_ms>("crash_grace_ms"),
      setting<&DaemonConfig::full_auto_update>("full_auto_update"),
      setting<&DaemonConfig::relay>("relay"),
      setting<&DaemonConfig::relay_servers>("relay_servers"),
      setting<&DaemonConfig::lookup_servers>("lookup_servers"),
      setting<&DaemonConfig::peer_pump>("peer_pump"),
      setting<&DaemonConfig::registry_pump_period_ms>("registry_pump_period_ms"),
      setting<&DaemonConfig::registry_evict_after_ms>("registry_evict_after_ms"),
      setting<&DaemonConfig::notif_pump_period_ms>("notif_pump_period_ms"),
      setting<&DaemonConfig::sync_pull_period_ms>("sync_pull_period_ms"),
      setting<&DaemonConfig::update_check_period_ms>("update_check_period_ms"),
      json::optional("auto_suspend_after_ms", &DaemonConfig::auto_suspend_after_ms),
      json::optional("resources_blurb", &DaemonConfig::resources_blurb),
      setting<&DaemonConfig::detached_subnets>("detached_subnets"),
      setting<&DaemonConfig::worker_reap_ttl_secs>("worker_reap_ttl_secs"),
      setting<&DaemonConfig::startup_endpoints>("startup_endpoints"),
      json::optional("docs_port", &DaemonConfig::docs_port),
      json::optional("lan_bootstrap_port", &DaemonConfig::lan_bootstrap_port),
  };
  return shape;
}

Path DaemonConfig::default_path(const Home& home) { return home / "daemon.json"; }

namespace {

// What this process last read from each file, and the damage that it has reported.
struct Remembered {
  std::mutex mutex;
  std::map<Path, DaemonConfig> good;
  std::set<std::string> reported;
};

Remembered& remembered() {
  static Remembered memory;
  return memory;
}

}  // namespace

DaemonConfig DaemonConfig::load(const Home& home) {
  const json::Store store = store_of(home);
  auto config = json::load_store<DaemonConfig>(store);
  Remembered& memory = remembered();
  const std::lock_guard lock(memory.mutex);
  if (config) return memory.good[store.path] = *std::move(config);
  // A damaged file is no reason to forget what it said, as a detached subnet.
  const auto kept = memory.good.find(store.path);
  const std::string damage = fmt::format("{}: {}", store.path, config.error());
  if (memory.reported.insert(damage).second) {
    os::report("DAEMON_CONFIG_DAMAGED:{} — {}; the file is left as it is until it is mended",
               damage,
               kept == memory.good.end() ? "every setting has its default"
                                         : "the settings read from it before are kept");
  }
  return kept == memory.good.end() ? DaemonConfig{} : kept->second;
}

// Unlike json::update_store this saves even what has not changed, so that any edit leaves the user
// a file with every key in it.
Result<> DaemonConfig::update(const Home& home, const std::function<void(DaemonConfig&)>& change) {
  const json::Store store = store_of(home);
  const auto lock = KIV_TRY(json::lock_store(store));
  auto config = json::load_store<DaemonConfig>(store);
  if (!config) return fail(with_context(store.path.native(), config.error()));
  change(*config);
  return json::save_store(store, *config);
}

Result<bool> DaemonConfig::upsert_startup_endpoint(const Home& home,
                                                   const StartupEndpoint& endpoint) {
  bool replaced = false;
  KIV_TRY(update(home, [&](DaemonConfig& config) {
    auto& endpoints = config.startup_endpoints;
    const auto found = std::ranges::find(endpoints, endpoint.id, &StartupEndpoint::id);
    replaced = found != endpoints.end();
    (replaced ? *found : endpoints.emplace_back()) = endpoint;
  }));
  return replaced;
}

Result<bool> DaemonConfig::remove_startup_endpoint(const Home& home, std::string_view id) {
  std::size_t removed = 0;
  KIV_TRY(update(home, [&](DaemonConfig& config) {
    removed = std::erase_if(config.startup_endpoints,
                            [&](const StartupEndpoint& endpoint) { return endpoint.id == id; });
  }));
  return removed > 0;
}

}  // namespace kiv::home
