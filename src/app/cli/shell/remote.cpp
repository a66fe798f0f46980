#include "app/cli/shell/remote.h"

#include "app/cli/output.h"
#include "service/remote/shell_link.h"

namespace kiv::cli {

std::optional<RemoteRef> split_remote(std::string_view reference) {
  const std::size_t at = reference.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return RemoteRef{std::string(reference.substr(0, at)), std::string(reference.substr(at + 1))};
}

int shell_link_remote(const Home& home, const PerchName& owner, const RemoteRef& target,
                      std::string_view action, const std::vector<std::string>& args, bool force) {
  const std::string address = fmt::format("{}@{}", owner.str(), target.node);
  const std::string& ref = target.reference;
  const std::string& node = target.node;
  const auto outcome = remote::wan_shell_link(home, address, ref, action, args);
  using Kind = remote::ShellLinkSendOutcome::Kind;
  switch (outcome.kind) {
    case Kind::already_online:
      if (force) {
        return failed(
            "SHELL_REMOTE_FORCE_UNHONORED:{} at {}: the node answered '{}' to a --force relink — "
            "the binary was NOT stopped and NOT restarted. That reply means the node's kiv "
            "predates --force and ignored it; run the relink on {} itself, or update it.",
            ref, node, outcome.text, node);
      }
      return succeeded("SHELL_REMOTE:{} at {}: {}", ref, node, outcome.text);
    case Kind::linked: return succeeded("SHELL_REMOTE:{} at {}: {}", ref, node, outcome.text);
    case Kind::no_shell:
      return failed("NO_SHELL:{}: no such instance for {} at {}", ref, owner, node);
    case Kind::no_reply:
      return failed("SHELL_REMOTE_REFUSED:{}: {} closed the stream without a reply (access gate)",
                    ref, node);
    case Kind::declined: return failed("SHELL_REMOTE_FAIL:{} at {}: {}", ref, node, outcome.text);
    case Kind::refused: return failed("AMBIGUOUS:{} — {}", address, outcome.text);
    case Kind::not_remote:
      return failed("NO_ENDPOINT:{}: no routable remote instance in any visible subnet", address);
    case Kind::failed: break;
  }
  return failed("SHELL_REMOTE_FAIL:{}: {}", ref, outcome.text);
}

}  // namespace kiv::cli
