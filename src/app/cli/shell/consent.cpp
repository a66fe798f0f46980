#include "app/cli/shell/consent.h"

#include <unistd.h>

#include "base/os/fd.h"
#include "base/os/output.h"
#include "base/os/prompt.h"
#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "core/trust/node_key.h"
#include "core/trust/subnet_store.h"
#include "service/notify/issuer.h"
#include "service/notify/notifier.h"

namespace kiv::cli {
namespace {

enum class Subject { spawn, act };

std::string label_of(Subject subject, const shell::EscalationAsk& ask) {
  if (subject == Subject::spawn) return ask.qualifier.value_or("?");
  return ask.capability;
}

std::string class_of(const shell::EscalationAsk& ask) { return ask.qualifier.value_or("—"); }

// The subnet to raise it in: the asker's own, else the node's only one.
std::optional<std::string> consent_subnet(const Home& home, const shell::EscalationAsk& ask) {
  const trust::SubnetStore subnets = trust::SubnetStore::load(home);
  auto resolved = notify::resolve_notify_subnet(subnets, std::nullopt,
                                                notify::issuer_home_subnet(home, ask.agent));
  if (resolved) return *std::move(resolved);
  if (subnets.subnets.size() == 1) return subnets.subnets.front().name.str();
  return std::nullopt;
}

void fire_consent_notif(const Home& home, const shell::EscalationAsk& ask) {
  const auto subnet = consent_subnet(home, ask);
  if (!subnet) return;
  auto notifier = notify::Notifier::open(home);
  const auto identity = trust::load_existing_node_key(home);
  if (!notifier || !identity) return;
  const auto produced = notifier->produce_and_first_fire(
      identity->node_id(),
      {.subnet = *subnet, .kind = "consent", .from_id = ask.agent, .body = ask.body()});
  if (produced) {
    os::report("CONSENT_NOTIF:{} (answer it or use the grant-add line it carries)",
               produced->row.notif_id);
  } else {
    os::report("CONSENT_NOTIF_FAIL: {}", produced.error());
  }
}

void report_pending(Subject subject, const shell::EscalationAsk& ask, std::string_view reason) {
  if (subject == Subject::spawn) {
    os::report(
        "CONSENT_PENDING:{}: spawn needs approval ({}) — answer the consent notif, or allow "
        "always: `kiv grant add {} {} --qualifier {}`",
        label_of(subject, ask), reason, ask.capability, ask.agent, label_of(subject, ask));
  } else {
    os::report(
        "CONSENT_PENDING:{}: {} — answer the consent notif, or allow always: `kiv grant add {} "
        "{}{}`",
        ask.capability, reason, ask.capability, ask.agent,
        ask.qualifier ? fmt::format(" --qualifier {}", *ask.qualifier) : "");
  }
}

std::string prompt_of(Subject subject, const shell::EscalationAsk& ask, std::string_view reason,
                      bool allow_always) {
  const std::string_view choices = allow_always ? "[o]nce / [a]lways / [d]eny" : "[o]nce / [d]eny";
  if (subject == Subject::spawn) {
    return fmt::format("SHELL_SPAWN_APPROVAL:{}: {} — approve? {}", label_of(subject, ask), reason,
                       choices);
  }
  return fmt::format("SHELL_ACT_APPROVAL:{}: {} (class {}) — approve? {}", ask.capability, reason,
                     class_of(ask), choices);
}

int escalate(Subject subject, const Home& home, const shell::EscalationAsk& ask, bool allow_always,
             std::string_view reason) {
  const std::string label = label_of(subject, ask);
  if (!os::is_terminal(os::FdRef(STDIN_FILENO))) {
    if (allow_always) {
      fire_consent_notif(home, ask);
      report_pending(subject, ask, reason);
    } else {
      os::report(
          "SHELL_APPROVAL_REQUIRED:{}: {} — per-{} approval is interactive by definition (never "
          "persisted); re-run from a terminal",
          label, reason, subject == Subject::spawn ? "spawn" : "act");
    }
    return 1;
  }
  const std::string answer = os::ask(prompt_of(subject, ask, reason, allow_always) + " ");
  switch (parse_escalation_choice(answer, allow_always)) {
    case EscalationAnswer::once: return 0;
    case EscalationAnswer::always:
      if (auto granted = trust::GrantStore::grant(home, ask.row()); !granted) {
        os::report("GRANT_FAIL: {}", granted.error());
        return 1;
      }
      os::report("GRANT_ADD:{}:{}:{}", ask.capability, ask.agent,
                 subject == Subject::spawn ? label : class_of(ask));
      return 0;
    case EscalationAnswer::deny:
      os::report("{}:{}: {}", subject == Subject::spawn ? "SHELL_SPAWN_DENIED" : "SHELL_ACT_DENIED",
                 label, reason);
      return 1;
  }
  return 1;
}

}  // namespace

EscalationAnswer parse_escalation_choice(std::string_view line, bool allow_always) {
  std::string word(text::trim(line));
  for (char& c : word) c = text::ascii_lower(c);
  if (word == "o" || word == "once") return EscalationAnswer::once;
  if (allow_always && (word == "a" || word == "always")) return EscalationAnswer::always;
  return EscalationAnswer::deny;
}

int escalate_spawn(const Home& home, const shell::EscalationAsk& ask, bool allow_always,
                   std::string_view reason) {
  return escalate(Subject::spawn, home, ask, allow_always, reason);
}

int escalate_act(const Home& home, const shell::EscalationAsk& ask, bool allow_always,
                 std::string_view reason) {
  return escalate(Subject::act, home, ask, allow_always, reason);
}

}  // namespace kiv::cli
