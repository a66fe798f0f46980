// Making, listing, renaming and destroying an owner's shell instances.
#include <algorithm>

#include "app/cli/adapter/token_warning.h"
#include "app/cli/shell/consent.h"
#include "app/cli/shell/shell.h"
#include "base/json/json.h"
#include "base/text/split.h"
#include "core/adapter/option.h"
#include "core/adapter/profiles.h"
#include "core/home/shell_records.h"
#include "core/trust/node_key.h"
#include "service/shell/discovery.h"
#include "service/shell/launch_route.h"
#include "service/shell/lifecycle.h"
#include "service/shell/owner_grant.h"

namespace kiv::cli::shell_verbs {
namespace {

constexpr std::string_view owner_help =
    "Owning endpoint id (auto-detected from session if omitted)";

std::optional<std::string> node_hex(const Home& home) {
  const auto key = trust::load_existing_node_key(home);
  return key ? std::optional(key->node_id().str()) : std::nullopt;
}

int no_identity(std::string_view option) {
  os::report(
      "SHELL_APPROVAL_NO_IDENTITY:{}: this spawn is approval-gated and grant tuples are "
      "node-scoped, but this node has no identity yet (run a pairing or any daemon-starting "
      "command first)",
      option);
  return 1;
}

// The instances that count against the cap: those of the same adapter, whatever their profiles.
std::size_t instances_of(const Home& home, const PerchName& owner, std::string_view option) {
  const std::string_view name = adapter::split_option(option).adapter;
  return std::ranges::count_if(home::list_shells(home, owner), [&](const auto& each) {
    return adapter::split_option(each.info.adapter_name).adapter == name;
  });
}

// 0 to go on.
int pass_cap(const Home& home, const PerchName& owner, std::string_view option,
             const adapter::Shell& table) {
  if (!table.max_instances_per_owner) return 0;
  const std::size_t count = instances_of(home, owner, option);
  const std::uint32_t cap = *table.max_instances_per_owner;
  if (count < cap) return 0;
  if (table.over_cap == adapter::OverCap::reject) {
    os::report(
        "SHELL_CAP_REACHED:{}: {}/{} instance(s) exist for {} (over_cap=reject; teardown one to "
        "free a slot)",
        option, count, cap, owner);
    return 1;
  }
  const auto node = node_hex(home);
  if (!node) return no_identity(option);
  const shell::EscalationAsk ask{"spawn-shell", owner.str(), *node, std::string(option)};
  return escalate_spawn(home, ask, false,
                        fmt::format("at cap {}/{} (over_cap=approve)", count, cap));
}

int pass_approval(const Home& home, const PerchName& owner, std::string_view option,
                  const adapter::Shell& table) {
  if (table.require_approval == adapter::ShellApproval::none) return 0;
  const auto node = node_hex(home);
  if (!node) return no_identity(option);
  const shell::EscalationAsk ask{"spawn-shell", owner.str(), *node, std::string(option)};
  if (table.require_approval == adapter::ShellApproval::always) {
    return escalate_spawn(home, ask, false, "require_approval=always");
  }
  if (trust::GrantStore::load(home).granted(ask.row())) return 0;
  return escalate_spawn(home, ask, true, "require_approval=remembered, ungranted");
}

void author_shutdown_grant(const Home& home, const shell::ShellRef& shell) {
  const auto node = node_hex(home);
  if (!node) {
    os::report(
        "CAN_SHUTDOWN_GRANT_WARN:{}: no node identity — grant not authored; api owner-shutdown "
        "will refuse",
        shell.shell);
    return;
  }
  if (auto granted = trust::GrantStore::grant(home, shell::owner_shutdown_grant(shell, *node));
      !granted) {
    os::report("CAN_SHUTDOWN_GRANT_WARN:{}: {}", shell.shell, granted.error());
  }
}

int cmd_spawn(const Invocation& call) {
  const auto owner =
      owner_of(call, "NO_SELF: shell spawn needs an owner (--owner <id> or $FEN_SESSION_ID)");
  if (!owner) return 1;
  const Home& home = call.home();
  const std::string& option = call.text("adapter");
  const auto alias = call.optional_text("--alias");
  if (alias) {
    if (auto valid = protocol::validate_endpoint_id(*alias); !valid) {
      return misused("INVALID_ALIAS:{}: {}", *alias, valid.error());
    }
  }
  auto resolved = adapter::resolve_option(home, option);
  if (!resolved) {
    return failed(
        "SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter / valid "
        "profile on this node ({}; kiv adapter list)",
        option, resolved.error());
  }
  if (resolved->manifest.adapter.kind != adapter::AdapterKind::shell || !resolved->manifest.shell) {
    return failed(
        "SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter on this "
        "node (kiv adapter list)",
        option);
  }
  const shell::ShellAdapter adapter{*resolved->manifest.shell, Path(resolved->record.source_dir)};
  if (pass_cap(home, *owner, option, adapter.table) != 0) return 1;
  if (pass_approval(home, *owner, option, adapter.table) != 0) return 1;

  const auto id = home::spawn_record(home, *owner, option, alias);
  if (!id) return failed("SHELL_SPAWN_FAIL: {}", id.error().text);
  const shell::ShellRef shell{*owner, *id};
  const auto pid = shell::launch_shell_from(true, home, shell, option, adapter);
  if (!pid && pid.error().kind == shell::LaunchFailureKind::unconfirmed) {
    return failed(
        "SHELL_SPAWN_INDETERMINATE:{}: the daemon accepted the launch and never reported its "
        "outcome ({}) — the binary MAY be running and MAY never have started. The instance record "
        "is KEPT, NOT rolled back: run `kiv shell list` to see whether it came online, `kiv shell "
        "relink {}` to bring the binary up if it did not, or `kiv shell teardown {}` to drop the "
        "instance.",
        *id, pid.error().text, *id, *id);
  }
  if (!pid) {
    std::ignore = home::teardown_shell(home, *owner, *id);
    return failed("SHELL_SPAWN_FAIL:{}: launch: {} (rolled back)", *id, pid.error().text);
  }
  if (adapter.table.can_shutdown) author_shutdown_grant(home, shell);
  warn_of_token_on_command_line(home, *resolved, TokenWarning::if_unsaid);
  os::report("SHELL_SPAWNED:{} owner={} pid={} status=offline (online at bind)", *id, *owner, *pid);
  return 0;
}

json::Value list_document(const PerchName& owner, const shell::ShellDiscovery& found) {
  json::Array shells;
  for (const home::ShellInstance& each : found.instances) {
    shells.push_back(json::Object{
        {"id", each.id.str()},
        {"alias", each.info.alias ? json::Value(*each.info.alias) : json::Value(nullptr)},
        {"adapter", each.info.adapter_name},
        {"status", each.info.status},
    });
  }
  json::Array instantiable;
  for (const shell::Instantiable& each : found.instantiable) instantiable.push_back(each.adapter);
  return json::Object{{"owner", owner.str()}, {"shells", shells}, {"instantiable", instantiable}};
}

int cmd_list(const Invocation& call) {
  const auto owner =
      owner_of(call, "NO_SELF: shell list needs an owner (--owner <id> or $FEN_SESSION_ID)");
  if (!owner) return 1;
  const auto found = shell::discover(call.home(), *owner, adapter::registered(call.home()));
  if (call.json()) return print_json(list_document(*owner, found));
  std::string out;
  if (found.instances.empty()) out += fmt::format("no shell instances for {}\n", *owner);
  for (const std::string& line : shell::instance_lines(found)) out += line + '\n';
  if (!found.instantiable.empty()) {
    out += "instantiable shell adapters (kiv shell spawn <adapter>):\n";
    for (const std::string& line : shell::instantiable_lines(found)) out += "  " + line + '\n';
  }
  os::print_to(os::Stream::out, out);
  return 0;
}

int torn_down(const Home& home, const shell::ShellRef& shell, bool ephemeral) {
  shell::revoke_owner_shutdown(home, shell);
  if (ephemeral) {
    os::report("SHELL_TORNDOWN:{} (ephemeral close — slot + alias freed)", shell.shell);
  } else {
    os::report("SHELL_TORNDOWN:{} (slot + alias freed)", shell.shell);
  }
  return 0;
}

int cmd_teardown(const Invocation& call) {
  const auto owner = owner_of(call, "NO_SELF: shell teardown needs an owner (--owner <id>)");
  if (!owner) return 1;
  const Home& home = call.home();
  const std::string& reference = call.text("shell_ref");
  if (const auto found = home::resolve_shell_ref(home, *owner, reference)) {
    const shell::ShellRef shell{*owner, found->id};
    const auto adapter = shell::shell_adapter(home, found->info.adapter_name);
    const auto table = adapter ? std::optional(adapter->table) : std::nullopt;
    const auto closed = shell::close_shell(home, shell, table);
    if (!closed) {
      os::report("SHELL_CLOSE_WARN:{}: {} (force teardown proceeds)", found->id, closed.error());
      shell::kill_shell_at(home::Perch::of_shell(home, *owner, found->id));
    } else if (!*closed) {
      return torn_down(home, shell, true);
    }
  }
  const auto removed = home::teardown_shell(home, *owner, reference);
  if (!removed) return failed("SHELL_TEARDOWN_FAIL: {}", removed.error().text);
  return torn_down(home, {*owner, *removed}, false);
}

int cmd_rename(const Invocation& call) {
  const auto owner = owner_of(call, "NO_SELF: shell rename needs an owner (--owner <id>)");
  if (!owner) return 1;
  const std::string& alias = call.text("alias");
  if (auto valid = protocol::validate_endpoint_id(alias); !valid) {
    return misused("INVALID_ALIAS:{}: {}", alias, valid.error());
  }
  const auto renamed = home::rename_shell(call.home(), *owner, call.text("shell_ref"), alias);
  if (!renamed) return failed("SHELL_RENAME_FAIL: {}", renamed.error().text);
  os::report("SHELL_RENAMED:{} alias={}", *renamed, alias);
  return 0;
}

}  // namespace

Command spawn_command() {
  return Command("spawn",
                 "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id "
                 "`<adapter>-<n>` (smallest free n; teardown frees slots), starting offline (the "
                 "launch + bind handshake brings it online)")
      .positional("adapter", "The providing shell adapter (must be registered + active)")
      .option("--alias",
              "Optional owner-unique friendly label (interchangeable with the canonical id for "
              "addressing; never obscures the adapter)")
      .option("--owner", owner_help)
      .runs(cmd_spawn);
}

Command list_command() {
  return Command("list", "List this owner's instances: canonical id, alias, adapter, status")
      .option("--owner")
      .runs(cmd_list);
}

Command teardown_command() {
  return Command("teardown", "Destroy an instance (perch removed; mint slot + alias freed)")
      .positional("shell_ref", "Canonical id or alias")
      .option("--owner")
      .runs(cmd_teardown);
}

Command rename_command() {
  return Command("rename", "Set/replace an instance's alias (owner-unique)")
      .positional("shell_ref", "Canonical id or current alias")
      .positional("alias", "The new alias")
      .option("--owner")
      .runs(cmd_rename);
}

}  // namespace kiv::cli::shell_verbs
