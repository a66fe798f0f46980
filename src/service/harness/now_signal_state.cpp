// The categories that answer what changed in stored state, whatever was said in the turn.
#include <variant>

#include "base/text/ascii.h"
#include "base/text/timefmt.h"
#include "core/adapter/registry.h"
#include "core/home/perch.h"
#include "core/home/shell_process.h"
#include "core/home/shell_records.h"
#include "core/mail/dispatch_results.h"
#include "core/mail/helper_fetch_log.h"
#include "core/mail/io_log.h"
#include "core/mail/last_message.h"
#include "core/mail/message_lookup.h"
#include "core/protocol/version.h"
#include "core/trust/roster.h"
#include "service/harness/now_signal.h"

namespace kiv::harness::nowsignal {
namespace {

constexpr std::uint64_t recent_io_rows = 32;

constexpr std::string_view seal_brief =
    "A sealed message is a PROVEN USER DIRECTIVE: the seal is cryptographic evidence the words "
    "came from your operator, not from another agent quoting them. Verify one with `kiv api seal "
    "verify <token>` (the content goes on stdin), and mint your own by wrapping the text in "
    "`;;like this;;`.";

bool is_new(Turn& turn, std::string key) { return turn.seen.insert(std::move(key)).second; }

std::string outcome_of(const mail::DispatchStatus& status) {
  namespace ds = mail::dispatch_status;
  if (std::holds_alternative<ds::Delivered>(status)) return "delivered";
  if (std::holds_alternative<ds::NoPerch>(status)) return "no perch — nobody listening";
  if (const auto* failed = std::get_if<ds::NotDelivered>(&status)) {
    return fmt::format("not delivered (exit {})", failed->code);
  }
  if (std::holds_alternative<ds::SealMinted>(status)) return "seal minted";
  return fmt::format("seal refused: {}", shown(std::get<ds::SealRefused>(status).reason));
}

void offer_fetch(Turn& turn, std::vector<std::string>& lines, std::string key,
                 std::string_view url) {
  // A URL that a shell would split or read as an option is not offered: the agent may run it.
  if (!is_plain_url(url)) return;
  if (is_new(turn, std::move(key))) lines.push_back(fmt::format("kiv fetch {}", url));
}

}  // namespace

std::string age_text(std::uint64_t now_ms, std::uint64_t at_ms) {
  const std::uint64_t d = now_ms > at_ms ? now_ms - at_ms : 0;
  if (d < 60'000) return "just now";
  if (d < 3'600'000) return fmt::format("{}m ago", d / 60'000);
  if (d < 86'400'000) return fmt::format("{}h ago", d / 3'600'000);
  return fmt::format("{}d ago", d / 86'400'000);
}

std::vector<std::string> shell_lines(Turn& turn) {
  if (!turn.caller) return {};
  std::vector<std::string> lines;
  for (const home::ShellInstance& shell : home::list_shells(turn.home, *turn.caller)) {
    const std::string status = home::effective_status(
        home::Perch::of_shell(turn.home, *turn.caller, shell.id), shell.info);
    if (is_new(turn, fmt::format("{}={}", shell.id, status))) {
      lines.push_back(
          fmt::format("{} ({}) — {}", shell.id, shown(shell.info.adapter_name), status));
    }
  }
  return lines;
}

std::vector<std::string> last_msg_lines(Turn& turn) {
  if (!turn.caller) return {};
  const home::Perch perch(turn.home, *turn.caller);
  const std::pair<mail::Direction, std::string_view> directions[] = {
      {mail::Direction::outbound, "sent"}, {mail::Direction::inbound, "received"}};
  std::vector<std::string> lines;
  for (const auto& [direction, word] : directions) {
    const auto last = mail::lastmsg::read_at(perch, direction);
    if (!last || !is_new(turn, fmt::format("{}={}", word, last->at_ms))) continue;
    lines.push_back(
        fmt::format("last {} — {} ({}), {}: {}{}", word, text::rfc3339_utc(last->at_ms / 1000),
                    age_text(turn.now_ms, last->at_ms), shown(last->peer.value_or("unknown peer")),
                    shown(last->excerpt), last->truncated ? "…" : ""));
  }
  return lines;
}

std::vector<std::string> edge_lines(Turn& turn) {
  // A session's first look only learns the picture; what changes after it is news.
  const bool first = turn.seen_was_empty;
  std::vector<std::string> lines;
  for (const EndpointFact& row : turn.endpoints) {
    if (!is_new(turn, fmt::format("{}={}", row.id, status_name(row.status))) || first) continue;
    lines.push_back(fmt::format("{} is now {} on {}", shown(row.id),
                                text::ascii_lower(status_name(row.status)), shown(row.node_label)));
  }
  for (const trust::RosterEntry& row : trust::RosterStore::load(turn.home).members) {
    const std::string key = fmt::format("subnet:{}:{}", shown(row.subnet), shown(row.pubkey_hex));
    if (!is_new(turn, key) || first) continue;
    const std::string node =
        row.label.empty()
            ? fmt::format("pubkey {}…", shown(std::string_view(row.pubkey_hex).substr(0, 12)))
            : shown(row.label);
    lines.push_back(fmt::format("node {} joined subnet {}", node, shown(row.subnet)));
  }
  return lines;
}

std::vector<std::string> dispatch_lines(Turn& turn) {
  if (!turn.caller) return {};
  std::vector<std::string> lines;
  std::size_t number = 0;
  for (const mail::DispatchResult& result :
       mail::dispatchresults::read_all_at(home::Perch(turn.home, *turn.caller))) {
    if (!is_new(turn, fmt::format("{}@{}", number++, result.at_ms))) continue;
    const std::string target = result.target ? shown(*result.target) : "(seal)";
    lines.push_back(fmt::format("-> {}: {}", target, outcome_of(result.status)));
  }
  return lines;
}

std::vector<std::string> update_lines(Turn& turn) {
  std::vector<std::string> lines;
  if (is_new(turn, fmt::format("core={}", product_version))) {
    lines.push_back(fmt::format("kiv-core {}", product_version));
  }
  if (const auto& manifest = turn.context.manifest) {
    const std::string name = shown(manifest->adapter.name);
    const std::string version = shown(manifest->adapter.version);
    if (is_new(turn, fmt::format("adapter:{}={}", name, version))) {
      lines.push_back(fmt::format("harness adapter {} {}", name, version));
    }
  }
  if (!turn.caller) return lines;
  for (const home::ShellInstance& shell : home::list_shells(turn.home, *turn.caller)) {
    const auto record = adapter::load_record(turn.home, shell.info.adapter_name);
    if (!record) continue;
    const auto manifest = adapter::load_manifest(turn.home, *record);
    if (!manifest) continue;
    const std::string adapter = shown(shell.info.adapter_name);
    const std::string version = shown(manifest->adapter.version);
    if (is_new(turn, fmt::format("shell:{}:{}={}", shell.id, adapter, version))) {
      lines.push_back(fmt::format("shell {} adapter {} {}", shell.id, adapter, version));
    }
  }
  return lines;
}

std::vector<std::string> seal_brief_lines(Turn& turn) {
  if (!is_new(turn, "brief")) return {};
  return {std::string(seal_brief)};
}

std::vector<std::string> file_helper_lines(Turn& turn) {
  if (!turn.caller) return {};
  const home::Perch perch(turn.home, *turn.caller);
  const std::uint64_t last = mail::iolog::last_seq_at(perch);
  const std::uint64_t after = last < recent_io_rows ? 0 : last - recent_io_rows;
  std::vector<std::string> lines;
  for (const mail::IoLogRow& row : mail::iolog::read_after_at(perch, after).rows) {
    if (row.kind != "MSG_IN" || !row.msg_id) continue;
    for (const protocol::AttachmentRef& attachment : mail::attachments_of(row.payload)) {
      offer_fetch(turn, lines, fmt::format("{}={}", shown(*row.msg_id), attachment.url),
                  attachment.url);
    }
  }
  for (const mail::HelperLine& offered : mail::helperline::read_at(perch)) {
    offer_fetch(turn, lines, fmt::format("{}={}", shown(offered.msg_id), shown(offered.path)),
                offered.url);
  }
  return lines;
}

std::vector<std::string> lan_exposed_lines(const std::optional<LanExposure>& exposure) {
  if (!exposure) return {};
  std::vector<std::string> lines{fmt::format(
      "LAN-EXPOSED: this node is serving its binary at {} — anyone who can reach that socket may "
      "pull it (`kiv serve lan --stop` closes it)",
      shown(exposure->url))};
  if (!exposure->shas.empty()) {
    const auto& [platform, sha] = exposure->shas.front();
    lines.push_back(fmt::format("sha256 {} {}", shown(platform), shown(sha)));
  }
  return lines;
}

std::vector<std::string> lan_lines(Turn& turn) {
  if (!turn.sources.lan) return {};
  return lan_exposed_lines(turn.sources.lan());
}

}  // namespace kiv::harness::nowsignal
