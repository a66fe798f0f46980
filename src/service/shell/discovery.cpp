#include "service/shell/discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/home/shell_process.h"

namespace kiv::shell {
namespace {

std::string_view scope_name(adapter::Broadcast broadcast) {
  return broadcast == adapter::Broadcast::same_node ? "same-node" : "subnet";
}

std::string instance_line(const home::ShellInstance& each) {
  if (each.info.alias) {
    return fmt::format("{} → {} ({}), {}", *each.info.alias, each.id.str(), each.info.adapter_name,
                       each.info.status);
  }
  return fmt::format("{} ({}), {}", each.id.str(), each.info.adapter_name, each.info.status);
}

void append_section(std::string& out, std::string_view heading,
                    const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out += fmt::format("\n{}", heading);
  for (const std::string& line : lines) out += fmt::format("\n  {}", line);
}

}  // namespace

ShellDiscovery discover(const Home& home, const PerchName& owner,
                        const std::vector<adapter::RegisteredAdapter>& adapters) {
  ShellDiscovery found;
  for (home::ShellInstance each : home::list_shells(home, owner)) {
    each.info.status =
        home::effective_status(home::Perch::of_shell(home, owner, each.id), each.info);
    found.instances.push_back(std::move(each));
  }
  for (const adapter::RegisteredAdapter& each : adapters) {
    const auto& table = each.manifest.shell;
    if (each.record.kind != adapter::AdapterKind::shell || !table || !table->broadcast ||
        *table->broadcast == adapter::Broadcast::none) {
      continue;
    }
    found.instantiable.push_back({each.record.name, *table->broadcast});
  }
  return found;
}

ShellDiscovery discover_across(const Home& home, const PerchName& owner,
                               const std::vector<adapter::RegisteredAdapter>& adapters,
                               const peer::Registries& snapshots, const NodeId& own_node) {
  ShellDiscovery found = discover(home, owner, adapters);
  const auto is_local = [&](std::string_view name) {
    return std::ranges::any_of(found.instantiable,
                               [&](const Instantiable& each) { return each.adapter == name; });
  };
  for (const auto& [subnet, registry] : snapshots) {
    for (const auto& [id, rows] : registry.by_id) {
      for (const peer::Instance& row : rows) {
        if (row.node == own_node || !row.is_live()) continue;
        for (const std::string& name : row.shell_adapters) {
          const auto same = [&](const RemoteAdapter& each) {
            return each.adapter == name && each.node == row.node;
          };
          if (!is_local(name) && std::ranges::none_of(found.remote, same)) {
            found.remote.push_back({name, row.node});
          }
        }
      }
    }
  }
  std::ranges::sort(found.remote, [](const RemoteAdapter& a, const RemoteAdapter& b) {
    return std::tie(a.adapter, a.node.str()) < std::tie(b.adapter, b.node.str());
  });
  return found;
}

std::vector<std::string> instance_lines(const ShellDiscovery& found) {
  std::vector<std::string> lines;
  for (const home::ShellInstance& each : found.instances) lines.push_back(instance_line(each));
  return lines;
}

std::vector<std::string> instantiable_lines(const ShellDiscovery& found) {
  std::vector<std::string> lines;
  for (const Instantiable& each : found.instantiable) {
    lines.push_back(fmt::format("{} (broadcast={})", each.adapter, scope_name(each.broadcast)));
  }
  return lines;
}

std::optional<std::string> render_context(const PerchName& owner, const ShellDiscovery& found) {
  if (found.instances.empty() && found.instantiable.empty() && found.remote.empty()) {
    return std::nullopt;
  }
  std::string out = fmt::format("shell context for {}:", owner.str());
  append_section(
      out, "your shell instances (drive: kiv shell cmd <ref> <op> …):", instance_lines(found));
  append_section(out, "instantiable shell adapters on this node (kiv shell spawn <adapter>):",
                 instantiable_lines(found));
  std::vector<std::string> remote;
  for (const RemoteAdapter& each : found.remote) {
    remote.push_back(fmt::format("{} (on node {}…)", each.adapter, each.node.str().substr(0, 8)));
  }
  append_section(out,
                 "shell adapters on other subnet nodes (discovery only — cross-node spawn is "
                 "deferred):",
                 remote);
  return out;
}

}  // namespace kiv::shell
