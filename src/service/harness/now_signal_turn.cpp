// The categories that answer what was said in this turn: hints, endpoints named, monics fired.
#include <map>

#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "core/adapter/profiles.h"
#include "core/adapter/registry.h"
#include "core/mail/monic_match.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"
#include "service/harness/hints.h"
#include "service/harness/now_signal.h"
#include "service/shell/discovery.h"

namespace kiv::harness::nowsignal {
namespace {

std::string_view adapter_name_of(std::string_view adapter) {
  return adapter.substr(0, adapter.find(':'));
}

struct ShellAsk {
  std::string adapter;  // As given, with a profile if it had one.
  HintForm form = HintForm::full;
};

// By name. The owner's own instances are told the hint; of the others it only hears there is one.
std::map<std::string, ShellAsk, std::less<>> shell_adapters(const Turn& turn,
                                                            const PerchName& caller) {
  const shell::ShellDiscovery found =
      shell::discover(turn.home, caller, adapter::registered(turn.home));
  std::map<std::string, ShellAsk, std::less<>> asks;
  for (const shell::Instantiable& offered : found.instantiable) {
    asks[std::string(adapter_name_of(offered.adapter))] = {offered.adapter, HintForm::teaser};
  }
  for (const home::ShellInstance& instance : found.instances) {
    const std::string& adapter = instance.info.adapter_name;
    asks[std::string(adapter_name_of(adapter))] = {adapter, HintForm::full};
  }
  return asks;
}

// The words of a text: runs of letters, digits, "_" and "-", with ASCII letters in lower case.
std::set<std::string, std::less<>> words_of(std::string_view text) {
  std::set<std::string, std::less<>> words;
  std::string word;
  const auto end_word = [&] {
    if (!word.empty()) words.insert(std::exchange(word, {}));
  };
  while (!text.empty()) {
    const text::Decoded first = text::decode_first(text);
    const std::size_t size = std::max<std::size_t>(first.size, 1);
    const bool inside =
        first.status == text::Decoded::Status::valid &&
        (text::is_alphanumeric(first.value) || first.value == '_' || first.value == '-');
    if (inside) {
      word += text::ascii_lower(text.substr(0, size));
    } else {
      end_word();
    }
    text.remove_prefix(size);
  }
  end_word();
  return words;
}

// The subnets that this node and the endpoint's node both belong to, in byte order.
std::vector<std::string> shared_subnets(const trust::RosterStore& roster, std::string_view own,
                                        std::string_view theirs) {
  std::set<std::string, std::less<>> ours;
  std::set<std::string, std::less<>> both;
  for (const trust::RosterEntry& row : roster.members) {
    if (row.pubkey_hex == own) ours.insert(row.subnet);
  }
  for (const trust::RosterEntry& row : roster.members) {
    if (row.pubkey_hex == theirs && ours.contains(row.subnet)) both.insert(shown(row.subnet));
  }
  return {both.begin(), both.end()};
}

// Read once for a poll, and only if a mentioned endpoint lies on another node.
struct Subnets {
  const Home& home;
  std::optional<std::optional<std::string>> own;
  std::optional<trust::RosterStore> roster;

  std::vector<std::string> shared_with(std::string_view node) {
    if (!own) {
      const auto key = trust::own_node_hex(home);
      own = key ? std::optional(key->str()) : std::nullopt;
    }
    if (!*own) return {};
    if (!roster) roster = trust::RosterStore::load(home);
    return shared_subnets(*roster, **own, node);
  }
};

}  // namespace

std::vector<std::string> hints_lines(Turn& turn) {
  const std::string authored = turn.input.authored();
  if (authored.empty()) return {};
  const auto session = SessionKey::of(turn.input.session);
  std::vector<std::string> lines;
  if (turn.context.manifest) {
    if (auto line = select_and_mark_hint(turn.home, *turn.context.manifest, session, authored)) {
      lines.push_back(*std::move(line));
    }
  }
  if (!turn.caller) return lines;
  for (const auto& [name, ask] : shell_adapters(turn, *turn.caller)) {
    const auto resolved = adapter::resolve_option(turn.home, name);
    if (!resolved) continue;
    const adapter::Manifest& manifest = resolved->manifest;
    if (manifest.adapter.kind != adapter::AdapterKind::shell || manifest.hints.empty()) continue;
    if (auto line = select_and_mark_shell_hint(turn.home, manifest, session, authored, ask.adapter,
                                               ask.form)) {
      lines.push_back(*std::move(line));
    }
  }
  return lines;
}

std::vector<std::string> mention_lines(Turn& turn) {
  const std::string authored = turn.input.authored();
  if (authored.empty()) return {};
  const auto words = words_of(authored);
  Subnets subnets{turn.home};
  std::vector<std::string> lines;
  for (const EndpointFact& row : turn.endpoints) {
    if (row.id == turn.input.id || !words.contains(text::ascii_lower(row.id))) continue;
    if (!turn.seen.emplace(fmt::format("{}={}", row.id, status_name(row.status))).second) continue;
    std::string line =
        fmt::format("{} — {} on {}", shown(row.id), text::ascii_lower(status_name(row.status)),
                    shown(row.node_label));
    if (!row.on_this_node && !row.node_id.empty()) {
      const auto both = subnets.shared_with(row.node_id);
      if (!both.empty()) line += fmt::format("; shared subnets: {}", text::join(both, ", "));
    }
    if (!text::is_blank(row.description) &&
        turn.seen.emplace(fmt::format("{}#desc", row.id)).second) {
      line += fmt::format("; {}", shown(one_line(row.description, 160)));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> monic_lines(Turn& turn) {
  if (!turn.caller) return {};
  const std::pair<mail::TriggerKind, const std::string*> asks[] = {
      {mail::TriggerKind::user_input, &turn.input.user_input},
      {mail::TriggerKind::agent_output, &turn.input.agent_output}};
  std::vector<std::string> lines;
  for (const auto& [kind, words] : asks) {
    const std::string_view kind_name =
        kind == mail::TriggerKind::user_input ? "user-input" : "agent-output";
    for (const mail::Monic& monic :
         mail::matched_for_ingest(turn.home, *turn.caller, kind, *words)) {
      if (!turn.seen.emplace(fmt::format("{}:{}", monic.id, kind_name)).second) continue;
      lines.push_back(
          fmt::format("{} ({}): {}", shown(monic.id), kind_name, shown(one_line(monic.text, 140))));
    }
  }
  return lines;
}

}  // namespace kiv::harness::nowsignal
