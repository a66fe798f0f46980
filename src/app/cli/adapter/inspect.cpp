// Showing what is registered.
#include <algorithm>

#include "app/cli/adapter/help.h"
#include "app/cli/adapter/verbs.h"
#include "base/text/split.h"
#include "core/adapter/local_profiles.h"
#include "core/adapter/profiles.h"

namespace kiv::cli {
namespace {

json::Object adapter_json(const Home& home, const adapter::AdapterRecord& record) {
  const auto manifest = adapter::load_manifest(home, record);
  return {{"name", record.name},
          {"kind", display_name(record.kind)},
          {"mode", display_name(record.mode)},
          {"version", manifest ? json::Value(manifest->adapter.version) : nullptr},
          {"source_dir", record.source_dir},
          {"active", record.active}};
}

void print_adapter(const Home& home, const adapter::AdapterRecord& record) {
  os::println("{}: {} {} {} (from {})", record.name, display_name(record.kind),
              display_name(record.mode), record.active ? "active" : "deregistered",
              record.source_dir);
  if (const auto manifest = adapter::load_manifest(home, record)) {
    for (const auto& [profile, overlay] : manifest->profiles) {
      os::println("  {}:{} (shipped)", record.name, profile);
    }
  } else if (record.active) {
    // Active, and yet nothing can use it: say so where the row is read, in the words that every
    // other user of the registry writes when it passes over it.
    os::report("ADAPTER_SKIP:{} — {}", record.name, manifest.error());
  }
  for (const std::string& profile : adapter::local_profile_names(home, record.name)) {
    os::println("  {}:{} (local)", record.name, profile);
  }
}

// A record that does not load is named and left as it is: `kiv adapter add` registers it anew.
int cmd_adapter_list(const Invocation& call) {
  const auto [records, unreadable] = adapter::census_records(call.home());
  for (const adapter::RegistryError& error : unreadable) {
    os::report("ADAPTER_RECORD_UNREADABLE: {}; the file is left as it is", error);
  }
  const int status = unreadable.empty() ? 0 : 1;
  if (call.json()) {
    json::Array rows;
    for (const auto& record : records) rows.emplace_back(adapter_json(call.home(), record));
    return std::max(print_json(json::Object{{"adapters", std::move(rows)}}), status);
  }
  if (records.empty() && unreadable.empty()) os::println("no adapters registered");
  for (const auto& record : records) print_adapter(call.home(), record);
  return status;
}

int cmd_adapter_version(const Invocation& call) {
  const std::string& option = call.text("option");
  const auto resolved = adapter::resolve_option(call.home(), option);
  if (!resolved) return failed("ADAPTER_VERSION_FAIL:{}: {}", option, resolved.error());
  const std::string& version = resolved->manifest.adapter.version;
  if (call.json()) return print_json(json::Object{{"adapter", option}, {"version", version}});
  os::println("{}", version);
  return 0;
}

json::Object hint_json(const adapter::Hint& hint) {
  return {{"keywords", hint.keywords}, {"text", hint.text}, {"regex", hint.regex}};
}

int cmd_adapter_hints(const Invocation& call) {
  const std::string& option = call.text("option");
  const auto resolved = adapter::resolve_option(call.home(), option);
  if (!resolved) return failed("ADAPTER_HINTS_FAIL:{}: {}", option, resolved.error());
  const auto& hints = resolved->manifest.hints;
  if (call.json()) {
    json::Array rows;
    for (const auto& hint : hints) rows.emplace_back(hint_json(hint));
    return print_json(json::Object{{"adapter", option}, {"hints", std::move(rows)}});
  }
  for (const auto& hint : hints) os::println("[{}] {}", text::join(hint.keywords, ", "), hint.text);
  return 0;
}

}  // namespace

Command adapter_list_command() {
  return Command("list", adapter_help::list).runs(cmd_adapter_list);
}

Command adapter_version_command() {
  return Command("version", adapter_help::version)
      .positional("option", adapter_help::option)
      .runs(cmd_adapter_version);
}

Command adapter_hints_command() {
  return Command("hints", adapter_help::hints)
      .positional("option", adapter_help::option)
      .runs(cmd_adapter_hints);
}

}  // namespace kiv::cli
