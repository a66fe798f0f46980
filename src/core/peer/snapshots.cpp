#include "core/peer/snapshots.h"

#include <tuple>

#include "base/json/store.h"
#include "base/os/file.h"
#include "base/os/missing_files.h"
#include "base/text/trim.h"
#include "core/home/roster_wait.h"

namespace kiv::peer {
namespace {

using home::RosterWait;

constexpr char snapshot_suffix[] = ".json";

json::Store store_in_registry(const Home& home, std::string_view name) {
  return {.path = registry_snapshot_dir(home) / name, .lenient = true};
}

json::Store heard_store(const Home& home) { return store_in_registry(home, "heard.meta"); }
json::Store repair_store(const Home& home) { return store_in_registry(home, "repair-evict.meta"); }

std::optional<std::string> read_snapshot(const Home& home, const SubnetName& subnet) {
  RosterWait stage("roster.snapshot_read", "none");
  stage.progress("subnet={}", subnet);
  Result<std::string> text = os::read_text_file(registry_snapshot_file(home, subnet));
  if (!text) {
    stage.finish("outcome=read_error error={}", text.error());
    return std::nullopt;
  }
  stage.finish("outcome=read bytes={}", text->size());
  return *std::move(text);
}

std::optional<SubnetRegistry> parse_snapshot(std::string_view text) {
  RosterWait stage("roster.snapshot_parse", "none");
  Result<SubnetRegistry> registry = json::read<SubnetRegistry>(text);
  if (!registry) {
    stage.finish("outcome=parse_error error={}", registry.error());
    return std::nullopt;
  }
  stage.finish("outcome=parsed");
  return *std::move(registry);
}

}  // namespace

Path registry_snapshot_dir(const Home& home) { return home.identity_dir() / "registry"; }

Path registry_snapshot_file(const Home& home, const SubnetName& subnet) {
  return registry_snapshot_dir(home) / (subnet.component() + snapshot_suffix);
}

std::optional<SubnetRegistry> load_registry_snapshot(const Home& home, const SubnetName& subnet) {
  return read_snapshot(home, subnet).and_then(parse_snapshot);
}

Result<> save_registry_snapshot(const Home& home, const SubnetName& subnet,
                                const SubnetRegistry& registry) {
  return json::save_store({.path = registry_snapshot_file(home, subnet)}, registry);
}

Registries load_registry_snapshots(const Home& home) {
  RosterWait stage("roster.snapshots", "none");
  // A node in no subnet has no folder of registries, and a send looks for it.
  const os::MissingFiles::Look look = os::MissingFiles::before(registry_snapshot_dir(home));
  if (look.known_missing) {
    stage.finish("outcome=read_dir_error snapshots=0 error=missing");
    return {};
  }
  const auto entries = os::list_directory(look.path);
  if (!entries) {
    if (entries.error().kind == ErrorKind::not_found) os::MissingFiles::found_missing(look);
    stage.finish("outcome=read_dir_error snapshots=0 error={}", entries.error());
    return {};
  }
  Registries registries;
  for (const os::DirectoryEntry& entry : *entries) {
    const auto subnet =
        SubnetName::parse(text::strip_suffix(entry.name, snapshot_suffix).value_or(""));
    if (!subnet) continue;
    if (auto registry = load_registry_snapshot(home, *subnet)) {
      registries.emplace(*subnet, *std::move(registry));
    }
  }
  stage.finish("outcome=returned snapshots={} producer=scan_complete", registries.size());
  return registries;
}

HeardTimes load_heard(const Home& home) { return *json::load_store<HeardTimes>(heard_store(home)); }

Result<> save_heard(const Home& home, const HeardTimes& heard) {
  return json::save_store(heard_store(home), heard);
}

Result<> add_repair_evictions(const Home& home, const std::set<NodeId>& nodes) {
  return json::update_store<std::set<NodeId>>(
      repair_store(home), [&](std::set<NodeId>& all) { all.insert(nodes.begin(), nodes.end()); });
}

std::set<NodeId> take_repair_evictions(const Home& home) {
  const json::Store store = repair_store(home);
  if (!os::exists(store.path)) return {};
  // Without the lock, a key added between the read and the removal would be lost.
  const auto lock = json::lock_store(store);
  std::set<NodeId> nodes = *json::load_store<std::set<NodeId>>(store);
  std::ignore = os::remove_file(store.path);  // Dropping the rows twice would do no harm.
  return nodes;
}

}  // namespace kiv::peer
