#include "service/shell/link_target.h"

#include <fmt/format.h>

#include "service/shell/lifecycle.h"

namespace kiv::shell {
namespace {

std::string text_of(LinkErrorKind kind, std::string_view detail) {
  switch (kind) {
    case LinkErrorKind::no_shell: return "no such instance for that owner";
    case LinkErrorKind::adapter_unregistered:
      return fmt::format("adapter {} is not registered/active", detail);
    case LinkErrorKind::receipt_unsupported: return "command_receipt=http is not implemented yet";
    case LinkErrorKind::no_link: return "no link token parked (never launched)";
    case LinkErrorKind::already_online: return "already online — relink is the online switch";
    case LinkErrorKind::force_ephemeral:
      return "an ephemeral instance has no stop-and-restart shape: its close IS its teardown "
             "(perch + spool history erased), so --force would destroy what it was asked to "
             "restart — tear it down and spawn a replacement instead";
    case LinkErrorKind::vocab:
    case LinkErrorKind::failed:
    case LinkErrorKind::force_survivor:
    case LinkErrorKind::needs_approval: return std::string(detail);
  }
  return std::string(detail);
}

}  // namespace

std::string EscalationAsk::body() const {
  const std::string qual = qualifier ? fmt::format(" qual={}", *qualifier) : "";
  const std::string flag = qualifier ? fmt::format(" --qualifier {}", *qualifier) : "";
  return fmt::format(
      "consent-needed cap={} agent={} node={}{}\nallow always: `kiv grant add {} {}{}` — or "
      "answer once / dismiss to deny",
      capability, agent, node, qual, capability, agent, flag);
}

ShellLinkError link_error(LinkErrorKind kind, std::string detail) {
  ShellLinkError error{.kind = kind, .text = text_of(kind, detail)};
  error.detail = std::move(detail);
  return error;
}

LinkResult<LinkTarget> resolve_link_target(const Home& home, const PerchName& owner,
                                           std::string_view reference) {
  auto found = home::resolve_shell_ref(home, owner, reference);
  if (!found) return fail(link_error(LinkErrorKind::no_shell));
  auto adapter = shell_adapter(home, found->info.adapter_name);
  if (!adapter) {
    return fail(link_error(LinkErrorKind::adapter_unregistered, found->info.adapter_name));
  }
  return LinkTarget{{owner, found->id},
                    std::move(found->info),
                    std::move(adapter->table),
                    std::move(adapter->dir)};
}

std::optional<ShellLinkError> act_gate_decide(const trust::GrantStore& grants,
                                              const adapter::Shell& table, std::string_view op,
                                              std::string_view agent, std::string_view node) {
  const auto found = table.capabilities.find(op);
  if (found == table.capabilities.end()) return std::nullopt;
  const adapter::ShellCapability& capability = found->second;
  if (capability.require_approval == adapter::ShellApproval::none) return std::nullopt;
  EscalationAsk ask{fmt::format("shell-act:{}", op), std::string(agent), std::string(node),
                    capability.class_key};
  const bool remembered = capability.require_approval == adapter::ShellApproval::remembered;
  if (remembered && grants.granted(ask.row())) return std::nullopt;
  ShellLinkError error =
      link_error(LinkErrorKind::needs_approval,
                 fmt::format("op '{}' needs approval (ungranted)", ask.capability));
  error.ask = std::move(ask);
  error.remembered = remembered;
  return error;
}

}  // namespace kiv::shell
