// What every operation on an owner's shell starts from: the instance a reference names, with its
// adapter's [shell] table; the one error that they all give; and the gate in front of a command
// op that needs a person's approval.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/this_process.h"
#include "base/text/result.h"
#include "core/adapter/shell_table.h"
#include "core/home/home.h"
#include "core/home/shell_records.h"
#include "core/trust/grants.h"
#include "service/shell/link_token.h"

namespace kiv::shell {

// A request for consent that a grant row can stand for.
struct EscalationAsk {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;

  trust::GrantRow row() const { return {capability, agent, node, qualifier}; }
  // The consent notification's text: what is asked, and the line that allows it for good.
  std::string body() const;

  bool operator==(const EscalationAsk&) const = default;
};

enum class LinkErrorKind {
  no_shell,
  adapter_unregistered,
  receipt_unsupported,
  no_link,
  vocab,
  failed,
  already_online,
  force_ephemeral,
  force_survivor,
  needs_approval,
};

struct ShellLinkError {
  LinkErrorKind kind = LinkErrorKind::failed;
  std::string text;                  // What to show.
  std::string detail;                // The adapter's name, a vocabulary or failure text.
  os::Pid pid = 0;                   // Of a survivor.
  std::optional<EscalationAsk> ask;  // When approval is needed.
  bool remembered = false;           // Whether "always" may be answered.
};

template <class T = void>
using LinkResult = Result<T, ShellLinkError>;

ShellLinkError link_error(LinkErrorKind kind, std::string detail = {});

struct LinkTarget {
  ShellRef shell;
  home::ShellInfo info;
  adapter::Shell table;
  std::optional<Path> adapter_dir;
};

LinkResult<LinkTarget> resolve_link_target(const Home& home, const PerchName& owner,
                                           std::string_view reference);

// None when the op may run: it is not gated, or a remembered grant lifts its gate. An "always" op
// asks every time.
std::optional<ShellLinkError> act_gate_decide(const trust::GrantStore& grants,
                                              const adapter::Shell& table, std::string_view op,
                                              std::string_view agent, std::string_view node);

}  // namespace kiv::shell
