// What an agent is told at the start of each turn: what changed since its session last asked, in
// eleven categories. Each category remembers, for each harness session, the items it has shown (its
// seen set, in sessions/<session>/now-signal/<CATEGORY>.seen), so that a poll with nothing new
// prints nothing. A poll never fails: a source that cannot be read adds nothing.
//
// The lines go into the agent's context, so every text that a peer or another agent could have
// written is passed through `shown`, and a URL is offered only when a shell takes it as one word.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/home/home.h"
#include "service/harness/call_context.h"

namespace kiv::harness::nowsignal {

// In the order in which they are evaluated and shown.
enum class Category {
  hints,
  endpoint_mentions,
  monics,
  shells,
  last_msgs,
  edge_transitions,
  dispatch_results,
  updates,
  seal_brief,
  file_access_helper,
  lan_exposed,
};
inline constexpr std::size_t category_count = 11;

// "HINTS", "ENDPOINT_MENTIONS", …: the block's tag and the seen file's stem.
std::string_view name_of(Category category);
// Ignores surrounding white space and the case of ASCII letters.
std::optional<Category> parse_category(std::string_view text);

struct NowSpec {
  std::vector<Category> only;              // Empty: all.
  std::vector<Category> without;           // Wins over `only`.
  std::optional<std::uint64_t> max_lines;  // For each category; the cut lines count as shown.

  bool enabled(Category category) const;
};

// A spec file wins over the manifest's [io.now_signal]; one that cannot be read or parsed gives the
// default, as does an unknown name, which is dropped.
NowSpec resolve_spec(const CallContext& context, bool spec_manifest,
                     const std::optional<Path>& spec_file);
NowSpec spec_from_json(std::string_view text);

struct PollInput {
  std::string id;          // As the caller gave it.
  std::string session;     // The harness session.
  std::string user_input;  // This turn's words of each.
  std::string agent_output;

  // The two joined by a blank, or the one that is not empty.
  std::string authored() const;
};

enum class EndpointStatus { online, suspended, offline };
std::string_view status_name(EndpointStatus status);  // "Online", "Suspended", "Offline".

// What the categories read of an endpoint that people can see.
struct EndpointFact {
  std::string id;
  std::string node_label;
  std::string node_id;  // Hexadecimal; empty when unknown.
  bool on_this_node = false;
  EndpointStatus status = EndpointStatus::offline;
  std::string description;
};

// A LAN listener that serves this node's executable.
struct LanExposure {
  std::string url;
  std::vector<std::pair<std::string, std::string>> shas;  // Platform, SHA-256.
};

// What the poll asks of higher modules, each only when a category that needs it is enabled.
struct Sources {
  std::function<std::vector<EndpointFact>()> endpoints;
  std::function<std::optional<LanExposure>()> lan;
};

// The whole block to print, or the empty text.
std::string poll(const Home& home, const CallContext& context, const PollInput& input,
                 const NowSpec& spec, const Sources& sources, std::uint64_t now_ms);

// The pieces, for those who test them.

using SeenSet = std::set<std::string, std::less<>>;
SeenSet parse_seen(std::string_view text);

// White space collapsed to single blanks; cut to `limit` characters and "…".
std::string one_line(std::string_view text, std::size_t limit);
// "<" becomes "&lt;" and each line break its number ("&#10;"), so that the text stays inside its
// line and block.
std::string shown(std::string_view text);
// Whether a shell would take the URL as one argument, unchanged, that is no option.
bool is_plain_url(std::string_view url);

std::vector<std::string> lan_exposed_lines(const std::optional<LanExposure>& exposure);

// A category's producer: it gives the lines to show, and adds to `seen` the key of each.
struct Turn {
  const Home& home;
  const CallContext& context;
  const PollInput& input;
  const std::optional<PerchName>& caller;  // None when the id is no perch name.
  std::uint64_t now_ms = 0;
  std::span<const EndpointFact> endpoints;
  const Sources& sources;
  SeenSet& seen;
  bool seen_was_empty = false;
};

std::vector<std::string> hints_lines(Turn& turn);
std::vector<std::string> mention_lines(Turn& turn);
std::vector<std::string> monic_lines(Turn& turn);
std::vector<std::string> shell_lines(Turn& turn);
std::vector<std::string> last_msg_lines(Turn& turn);
std::vector<std::string> edge_lines(Turn& turn);
std::vector<std::string> dispatch_lines(Turn& turn);
std::vector<std::string> update_lines(Turn& turn);
std::vector<std::string> seal_brief_lines(Turn& turn);
std::vector<std::string> file_helper_lines(Turn& turn);
std::vector<std::string> lan_lines(Turn& turn);

// "just now", "5m ago", "2h ago", "3d ago".
std::string age_text(std::uint64_t now_ms, std::uint64_t at_ms);

}  // namespace kiv::harness::nowsignal
