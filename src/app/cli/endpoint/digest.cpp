// kiv endpoint digest: what a session is doing, as one snapshot or as a stream of changes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "app/cli/node/announce.h"
#include "base/json/shape.h"
#include "base/text/quote.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/digest/client.h"
#include "service/digest/render.h"
#include "service/remote/wan_digest.h"

namespace kiv::cli {
namespace {

using digest::Digest;
using digest::DigestEntry;
using digest::Turn;

struct Filtered {
  Digest digest;
  bool predates = false;
};

std::optional<std::uint64_t> seq_of(const DigestEntry& entry) {
  if (const auto* agent = std::get_if<digest::AgentEntry>(&entry)) return agent->seq;
  if (const auto* sprint = std::get_if<digest::ToolSprintEntry>(&entry)) return sprint->seq;
  return std::nullopt;
}

bool is_said(const DigestEntry& entry) {
  return std::holds_alternative<digest::AgentEntry>(entry) ||
         std::holds_alternative<digest::ToolSprintEntry>(entry);
}

// The smallest sequence number in the window.
std::optional<std::uint64_t> floor_of(const Digest& digest) {
  std::optional<std::uint64_t> floor;
  const auto lower = [&](std::optional<std::uint64_t> seq) {
    if (seq && (!floor || *seq < *floor)) floor = seq;
  };
  for (const Turn& turn : digest.turns) {
    lower(turn.input_seq);
    for (const DigestEntry& entry : turn.entries) lower(seq_of(entry));
  }
  return floor;
}

// What came after the cursor: the turn in progress whole, and of each settled turn what is newer.
Filtered filter_after(const Digest& digest, std::uint64_t cursor) {
  const auto floor = floor_of(digest);
  if (floor && cursor < *floor) return {digest, true};
  Filtered filtered;
  for (const Turn& turn : digest.turns) {
    if (turn.partial) {
      filtered.digest.turns.push_back(turn);
      continue;
    }
    Turn kept{.input = turn.input, .input_seq = turn.input_seq};
    bool says_something = turn.input_seq && *turn.input_seq > cursor;
    for (const DigestEntry& entry : turn.entries) {
      if (!is_said(entry)) {
        kept.entries.push_back(entry);
      } else if (const auto seq = seq_of(entry); seq && *seq > cursor) {
        kept.entries.push_back(entry);
        says_something = true;
      }
    }
    if (says_something) filtered.digest.turns.push_back(std::move(kept));
  }
  return filtered;
}

int print_snapshot(const Filtered& shown, std::uint64_t version, bool json, std::string_view id) {
  if (json) {
    json::Value document = json::to_value(shown.digest);
    if (json::Object* members = document.if_object()) {
      members->set("version", version);
      if (shown.predates) members->set("after_predates_window", true);
    }
    os::println("{}", json::write_pretty(document));
    return 0;
  }
  os::print("{}", digest::render_digest(shown.digest));
  if (shown.predates) {
    os::eprintln(
        "DIGEST_AFTER_PREDATES_WINDOW:{} — cursor predates the window; full window "
        "returned",
        text::escape_controls(id));
  }
  os::eprintln("DIGEST:{} version={}", text::escape_controls(id), version);
  return 0;
}

Filtered apply_cursor(Digest digest, std::optional<std::uint64_t> after) {
  if (!after) return {std::move(digest)};
  return filter_after(digest, *after);
}

struct Request {
  std::string id;  // As typed.
  bool follow = false;
  bool json = false;
  std::optional<std::uint64_t> last;
  std::optional<std::uint64_t> after;
};

int follow_local(const Home& home, const Request& request, const EndpointId& id) {
  const auto followed =
      digest::follow(ipc::digest_socket_name(home), id, 0, [&](const digest::DigestUpdate& update) {
        if (request.json) {
          os::println("{}", digest::update_to_json(update));
        } else {
          os::print("{}", digest::render_update(update));
        }
      });
  if (!followed) return failed("DIGEST_FOLLOW_FAIL:{}: {}", id, followed.error());
  return 0;
}

int digest_local(const Home& home, const Request& request, std::string_view name) {
  const auto id = EndpointId::parse(name);
  if (!id) return failed("DIGEST_FAIL:{}: {}", text::escape_controls(name), id.error());
  // The digests are the daemon's: with none to ask, the line before says why there is none.
  if (ensure_daemon_announced(home) != 0 && !ipc::is_running(home)) {
    return failed("DIGEST_FAIL:{}: no daemon runs to read it from", *id);
  }
  if (request.follow) return follow_local(home, request, *id);
  const auto pulled =
      digest::pull_snapshot(ipc::digest_socket_name(home), *id, {.window_turns = request.last});
  if (!pulled) return failed("DIGEST_FAIL:{}: {}", *id, pulled.error());
  if (!pulled->digest) {
    return failed("NO_DIGEST:{} has no activity buffer (no session-log source / no records yet?)",
                  *id);
  }
  return print_snapshot(apply_cursor(*pulled->digest, request.after), pulled->version, request.json,
                        request.id);
}

// "team:bob@laptop" is "bob" on this node.
std::string_view bare_id(std::string_view address) {
  std::string_view id = address.substr(0, address.rfind('@'));
  if (const auto colon = id.rfind(':'); colon != std::string_view::npos) id = id.substr(colon + 1);
  return id;
}

int digest_remote(const Home& home, const Request& request) {
  const std::string shown = text::escape_controls(request.id);
  if (request.follow) {
    return failed(
        "CROSS_NODE_FOLLOW_UNSUPPORTED:{} — the digest delta stream is node-local; pull "
        "the snapshot instead (poll with --after <seq> for incremental reads)",
        shown);
  }
  using Kind = remote::WanDigestOutcome::Kind;
  auto outcome = remote::wan_digest_pull(home, request.id, request.last);
  const std::string node = text::escape_controls(outcome.node);
  const std::string text = text::escape_controls(outcome.text);
  switch (outcome.kind) {
    case Kind::pulled:
      return print_snapshot(apply_cursor(std::move(outcome.snapshot->digest), request.after),
                            outcome.snapshot->version, request.json, request.id);
    case Kind::no_digest: return failed("NO_DIGEST:{} has no activity buffer on {}", shown, node);
    case Kind::no_reply:
      return failed("DIGEST_REFUSED:{} — {} did not answer (access gate?)", shown, node);
    case Kind::declined: return failed("DIGEST_FAIL:{} on {}: {}", shown, node, text);
    case Kind::ambiguous: return failed("{}", text);
    case Kind::not_found:
      return failed("NO_ROUTE:{} — no visible instance of that endpoint on another node", shown);
    case Kind::local: return digest_local(home, request, bare_id(request.id));
    case Kind::failed: return failed("DIGEST_FAIL:{}: {}", shown, text);
  }
  std::unreachable();
}

int cmd_digest(const Invocation& call) {
  const Request request{
      .id = call.text("id"),
      .follow = call.has("--follow"),
      .json = call.json(),
      .last = call.optional_integer<std::uint64_t>("--last"),
      .after = call.optional_integer<std::uint64_t>("--after"),
  };
  const bool remote = request.id.contains('@') || request.id.contains(':');
  return remote ? digest_remote(call.home(), request)
                : digest_local(call.home(), request, request.id);
}

}  // namespace

Command endpoint_digest_command() {
  return Command("digest", "Show a session's live activity buffer (session digest)")
      .details(endpoint_help::digest)
      .positional("id", endpoint_help::digest_id)
      .flag("--follow", endpoint_help::digest_follow)
      .option("--last", endpoint_help::digest_last, {.type = as_integer<std::uint64_t>})
      .option("--after", endpoint_help::digest_after, {.type = as_integer<std::uint64_t>})
      .runs(cmd_digest);
}

}  // namespace kiv::cli
