// `kiv grant`: the standing consent that agents hold for gated capabilities on this node.
#include <algorithm>

#include "app/cli/family.h"
#include "base/json/shape.h"
#include "core/trust/gate.h"
#include "core/trust/grants.h"

namespace kiv::cli {
namespace {

using trust::GrantRow;
using trust::GrantStore;

// As the store holds a row, but with a qualifier that is always written, as null when absent.
struct GrantJson {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;
};

struct GrantListJson {
  std::vector<GrantJson> grants;
};

const json::Shape<GrantJson>& shape_of(json::For<GrantJson>) {
  static const json::Shape<GrantJson> shape{
      json::required("capability", &GrantJson::capability),
      json::required("agent", &GrantJson::agent),
      json::required("node", &GrantJson::node),
      json::nullable("qualifier", &GrantJson::qualifier),
  };
  return shape;
}

const json::Shape<GrantListJson>& shape_of(json::For<GrantListJson>) {
  static const json::Shape<GrantListJson> shape{json::required("grants", &GrantListJson::grants)};
  return shape;
}

constexpr std::string_view reserved_capabilities[] = {"remote-exec", "instantiate-anywhere"};

// This node's key, never made here.
std::optional<std::string> local_node_hex(const Home& home) {
  return trust::local_node_hex(home).transform([](const NodeId& node) { return node.str(); });
}

// The qualifier is `--qualifier`, as the consent asks print it, or the third word.
GrantRow row_of(const Invocation& call, std::string node) {
  auto qualifier = call.optional_text("--qualifier");
  if (!qualifier) qualifier = call.optional_text("qualifier");
  return {call.text("capability"), call.text("agent"), std::move(node), std::move(qualifier)};
}

constexpr std::string_view qualifier_help =
    "Narrower target within the node (e.g. the shell-adapter name for spawn-shell). Omitted = the "
    "node-wide row; the two never match each other";

Command with_qualifier(Command command, std::string_view help) {
  return std::move(command)
      .optional_positional("qualifier", "", {.value_name = "QUALIFIER", .hidden = true})
      .option("--qualifier", help, {.value_name = "QUALIFIER", .conflicts = {"qualifier"}});
}

std::string_view qualifier_word(const GrantRow& row) {
  return row.qualifier ? std::string_view(*row.qualifier) : "*";
}

int cmd_grant_add(const Invocation& call) {
  const std::string& capability = call.text("capability");
  if (std::ranges::find(reserved_capabilities, capability) != std::end(reserved_capabilities)) {
    return failed(
        "GRANT_RESERVED: {} is a deferred capability — its gate refuses unconditionally, so a "
        "grant row cannot take effect (nothing stored)",
        capability);
  }
  auto node = local_node_hex(call.home());
  if (!node) {
    return failed(
        "GRANT_NO_IDENTITY: this node has no identity yet (run a pairing or any daemon-starting "
        "command first)");
  }
  const GrantRow row = row_of(call, *std::move(node));
  if (const auto added = GrantStore::grant(call.home(), row); !added)
    return failed("GRANT_FAIL: {}", added.error());
  return succeeded("GRANT_ADD:{}:{}:{}", row.capability, row.agent, qualifier_word(row));
}

int cmd_grant_revoke(const Invocation& call) {
  auto node = local_node_hex(call.home());
  if (!node) return failed("GRANT_NO_IDENTITY: this node has no identity");
  const GrantRow row = row_of(call, *std::move(node));
  const auto revoked = GrantStore::revoke(call.home(), row);
  if (!revoked) return failed("GRANT_FAIL: {}", revoked.error());
  if (!*revoked)
    return failed("GRANT_NOT_FOUND:{}:{} (nothing revoked)", row.capability, row.agent);
  return succeeded("GRANT_REVOKE:{}:{}:{}", row.capability, row.agent, qualifier_word(row));
}

int cmd_grant_list(const Invocation& call) {
  const auto agent = call.optional_text("agent");
  // Not as the gate reads it: a damaged file holds grants that would not be shown.
  auto store = GrantStore::load_checked(call.home());
  if (!store) return failed("GRANT_FAIL: {}", store.error());
  std::vector<GrantRow> rows = std::move(store->rows);
  std::erase_if(rows, [&](const GrantRow& row) { return agent && row.agent != *agent; });
  if (call.json()) {
    GrantListJson listed;
    for (const GrantRow& row : rows)
      listed.grants.push_back({row.capability, row.agent, row.node, row.qualifier});
    return print_json(listed);
  }
  if (rows.empty())
    os::println("no grants (default-deny: ungranted capabilities escalate or refuse)");
  for (const GrantRow& row : rows)
    os::println("{}:{}:{} @ {}", row.capability, row.agent, qualifier_word(row), row.node);
  return 0;
}

}  // namespace

Command grant_command() {
  return Command("grant", "Consent grant store: gated capabilities held on this node")
      .details(
          "Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
          "interactively; `add` is the durable allow-always answer.")
      .subcommand(
          with_qualifier(
              Command("add",
                      "Record a grant: `agent` may exercise `capability` on this node. Refuses the "
                      "reserved deferred capability ids (remote-exec, instantiate-anywhere) — "
                      "their gate refuses unconditionally, so a row would only be a "
                      "footgun-in-waiting")
                  .positional("capability",
                              "The gated capability id (e.g. spawn-shell, owner-shutdown)")
                  .positional("agent", "The subject agent (endpoint id)"),
              qualifier_help)
              .runs(cmd_grant_add))
      .subcommand(with_qualifier(Command("revoke",
                                         "Remove the exact grant row. Never widens or narrows "
                                         "neighbours: only the named (capability, agent, "
                                         "qualifier) tuple goes")
                                     .positional("capability")
                                     .positional("agent"),
                                 "")
                      .runs(cmd_grant_revoke))
      .subcommand(Command("list", "List grant rows (all, or one agent's)")
                      .optional_positional("agent")
                      .runs(cmd_grant_list));
}

}  // namespace kiv::cli
