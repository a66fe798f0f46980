/*
 * Builds the text block that tells an agent what is new. `poll` goes through the categories in
 * enum order; for each enabled one it loads the session's seen set, lets the producer add keys and
 * return lines, saves the set if it grew and wraps the lines in the category's tag. The spec that
 * chooses the categories comes from a file or from the manifest. Helpers beside it shape or test
 * the text that goes into the lines.
 */
#include "service/harness/now_signal.h"

#include <algorithm>
#include <array>

#include "base/json/json.h"
#include "base/json/value.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::harness::nowsignal {
namespace {

// Used in both directions, from the enum's value to the name and back, so the order must be that
// of `Category`. A name left out at the end would still compile and leave an empty string.
constexpr std::array<std::string_view, category_count> names{
    "HINTS",      "ENDPOINT_MENTIONS",  "MONICS",           "SHELLS",
    "LAST_MSGS",  "EDGE_TRANSITIONS",   "DISPATCH_RESULTS", "UPDATES",
    "SEAL_BRIEF", "FILE_ACCESS_HELPER", "LAN_EXPOSED"};

using Producer = std::vector<std::string> (*)(Turn&);
// Must follow the enum too: `shells` has the value 3, so entry 3 is `shell_lines`. A missing last
// entry would be a null pointer, which `poll` would call.
constexpr std::array<Producer, category_count> producers{
    hints_lines,    mention_lines, monic_lines,      shell_lines,       last_msg_lines, edge_lines,
    dispatch_lines, update_lines,  seal_brief_lines, file_helper_lines, lan_lines};

// Unknown names are dropped. If none is left, `only` is empty and so stands for all categories.
std::vector<Category> categories_in(const std::vector<std::string>& texts) {
  std::vector<Category> found;
  for (const std::string& text : texts) {
    if (const auto category = parse_category(text)) found.push_back(*category);
  }
  return found;
}

std::vector<Category> categories_in(const json::Value& list) {
  std::vector<Category> found;
  // A value that is no array, such as a lone string, counts as an empty list.
  if (list.if_array() == nullptr) return found;
  for (const json::Value& item : list.items()) {
    const auto text = item.as_string();
    const auto category = text ? parse_category(*text) : std::nullopt;
    if (category) found.push_back(*category);
  }
  return found;
}

Path seen_file(const Home& home, std::string_view session, Category category) {
  return home.session_dir(SessionKey::of(session)) / "now-signal" /
         fmt::format("{}.seen", name_of(category));
}

// Without a readable file the set is empty, and the producer learns this from `seen_was_empty`.
SeenSet load_seen(const Path& file) {
  const auto text = os::read_file(file);
  return text ? parse_seen(*text) : SeenSet{};
}

// A failure only means that the items are shown again.
void save_seen(const Path& file, const SeenSet& seen) {
  std::ignore = os::atomic_write(file, text::join(seen, "\n"), {.create_parents = true});
}

// If neither of these categories is enabled, `poll` does not ask the endpoint source at all.
bool needs_endpoints(const NowSpec& spec) {
  return spec.enabled(Category::endpoint_mentions) || spec.enabled(Category::edge_transitions);
}

void render(std::string& out, Category category, std::span<const std::string> lines) {
  fmt::format_to(std::back_inserter(out), "<{}>\n", name_of(category));
  for (const std::string& line : lines) fmt::format_to(std::back_inserter(out), "{}\n", line);
  fmt::format_to(std::back_inserter(out), "</{}>\n", name_of(category));
}

// Every character that some reader ends a line at: line feed, vertical tab, form feed, carriage
// return, next line, and the line and paragraph separators.
bool is_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string_view name_of(Category category) { return names.at(static_cast<std::size_t>(category)); }

std::optional<Category> parse_category(std::string_view text) {
  const std::string upper = text::ascii_upper(text::trim(text));
  const auto* found = std::ranges::find(names, std::string_view(upper));
  if (found == names.end()) return std::nullopt;
  // The position in `names` is the enum's value: "hints" with blanks around it is trimmed, raised
  // to `HINTS` and found at 0.
  return static_cast<Category>(found - names.begin());
}

bool NowSpec::enabled(Category category) const {
  if (std::ranges::find(without, category) != without.end()) return false;
  return only.empty() || std::ranges::find(only, category) != only.end();
}

NowSpec spec_from_json(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return {};
  return {.only = categories_in((*value)["only"]),
          .without = categories_in((*value)["without"]),
          .max_lines = (*value)["max_lines"].as_u64()};
}

NowSpec resolve_spec(const CallContext& context, bool spec_manifest,
                     const std::optional<Path>& spec_file) {
  // The file replaces the manifest's spec and is not merged with it; if it cannot be read, the
  // manifest is not tried either.
  if (spec_file) {
    const auto text = os::read_file(*spec_file);
    return text ? spec_from_json(*text) : NowSpec{};
  }
  if (!spec_manifest || !context.manifest || !context.manifest->io ||
      !context.manifest->io->now_signal) {
    return {};
  }
  const adapter::NowSignalSpec& declared = *context.manifest->io->now_signal;
  return {.only = categories_in(declared.only),
          .without = categories_in(declared.without),
          .max_lines = declared.max_lines};
}

std::string PollInput::authored() const {
  if (user_input.empty()) return agent_output;
  if (agent_output.empty()) return user_input;
  return user_input + " " + agent_output;
}

std::string_view status_name(EndpointStatus status) {
  // There is no default case, so a compiler can warn of an enumerator that is not handled.
  switch (status) {
    case EndpointStatus::online: return "Online";
    case EndpointStatus::suspended: return "Suspended";
    case EndpointStatus::offline: break;
  }
  return "Offline";
}

// Reads back what `save_seen` wrote, one key on a line. A key must therefore hold no line break
// and not be blank, or it would be split or lost.
SeenSet parse_seen(std::string_view text) {
  SeenSet seen;
  for (const std::string_view line : text::lines(text)) {
    if (!text::is_blank(line)) seen.emplace(line);
  }
  return seen;
}

std::string one_line(std::string_view text, std::size_t limit) {
  const std::string joined = text::join(text::split_whitespace(text), " ");
  // The limit does not count the added mark: "hello world" with a limit of 5 becomes "hello…", six
  // characters.
  if (text::count_scalars(joined) <= limit) return joined;
  return std::string(text::first_scalars(joined, limit)) + "…";
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const text::Decoded first = text::decode_first(text);
    // At least one byte is taken in each round, so the loop ends whatever size the decoder
    // reports.
    const std::size_t size = std::max<std::size_t>(first.size, 1);
    // Replacements apply to well-formed characters, and other bytes are copied as they are. `a<b`
    // gives `a&lt;b`, and a carriage return with a line feed gives `&#13;&#10;`.
    const bool valid = first.status == text::Decoded::Status::valid;
    if (valid && first.value == '<') {
      out += "&lt;";
    } else if (valid && is_line_break(first.value)) {
      fmt::format_to(std::back_inserter(out), "&#{};", static_cast<std::uint32_t>(first.value));
    } else {
      out += text.substr(0, size);
    }
    text.remove_prefix(size);
  }
  return out;
}

bool is_plain_url(std::string_view url) {
  // A node name or a scheme comes first, so nothing reads the URL as an option, a path or a
  // command; and no "~" follows "=" or ":", where a shell would put a home directory.
  if (url.empty() || !text::is_ascii_alnum(url.front())) return false;
  if (url.contains("=~") || url.contains(":~")) return false;
  return std::ranges::all_of(url, [](char c) {
    return text::is_ascii_alnum(c) || std::string_view("-._~:/%+,@=").contains(c);
  });
}

std::string poll(const Home& home, const CallContext& context, const PollInput& input,
                 const NowSpec& spec, const Sources& sources, std::uint64_t now_ms) {
  const auto caller = PerchName::parse(input.id);
  // An id that is no perch name does not end the poll; the producers are then given no caller.
  const std::optional<PerchName> perch = caller ? std::optional(*caller) : std::nullopt;
  // Fetched once for all categories, and kept in this variable because a `Turn` holds just a span
  // of it.
  const std::vector<EndpointFact> endpoints = needs_endpoints(spec) && sources.endpoints
                                                  ? sources.endpoints()
                                                  : std::vector<EndpointFact>{};

  std::string blocks;
  for (std::size_t at = 0; at < category_count; ++at) {
    const auto category = static_cast<Category>(at);
    if (!spec.enabled(category)) continue;
    const Path file = seen_file(home, input.session, category);
    SeenSet seen = load_seen(file);
    // Noted before the producer runs, since the producer changes `seen` through a reference.
    const std::size_t held = seen.size();
    Turn turn{.home = home,
              .context = context,
              .input = input,
              .caller = perch,
              .now_ms = now_ms,
              .endpoints = endpoints,
              .sources = sources,
              .seen = seen,
              .seen_was_empty = held == 0};
    std::vector<std::string> lines = producers.at(at)(turn);
    // Growth is the sign of news, so a producer must record it by adding keys; a set that only
    // lost keys is not saved. Saving does not wait for the cut below: with 5 new keys and lines
    // and a `max_lines` of 2, all 5 keys are stored and 2 lines are printed.
    if (seen.size() > held) save_seen(file, seen);
    if (spec.max_lines && *spec.max_lines < lines.size()) lines.resize(*spec.max_lines);
    if (!lines.empty()) render(blocks, category, lines);
  }
  // Categories without lines have added no tags, so a quiet turn gives the empty text and not an
  // empty frame.
  if (blocks.empty()) return {};
  return "<KIV-NOW-SIGNAL>\n" + blocks + "</KIV-NOW-SIGNAL>\n";
}

}  // namespace kiv::harness::nowsignal
