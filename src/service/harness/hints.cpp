/*
 * Picks the keyword hint that a message draws and notes in the session's `hints-seen` file that it
 * was given. Both selectors go through one search over the manifest's hints, and differ in the key
 * prefix and in the line they format. A key is a hash of the hint's content, so a hint whose text
 * is edited counts as new.
 */
#include "service/harness/hints.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/crypto/siphash.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/binary.h"
#include "base/text/split.h"

namespace kiv::harness {
namespace {

struct Match {
  std::string_view keyword;
  std::string_view text;
};

// The seen check comes before the match, so a spent hint does not block a later one: if two hints
// match, a message draws the first, and the same message sent again draws the second.
std::optional<Match> take_first_unseen(const Home& home, const adapter::Manifest& manifest,
                                       const SessionKey& session, std::string_view message,
                                       const std::string& key_prefix) {
  const Path file = home.session_dir(session) / "hints-seen";
  const std::string stored = os::read_text_file(file).value_or("");
  const text::Pieces keys = text::lines(stored);
  // The set holds views into `stored`, and later one into `key`, so both must outlive the join
  // that writes the file.
  std::set<std::string_view> seen(keys.begin(), keys.end());

  for (const adapter::Hint& hint : manifest.hints) {
    const std::string key = key_prefix + hint_key(hint);
    if (seen.contains(key)) continue;
    const auto keyword = hint.matched_keyword(message);
    if (!keyword) continue;
    seen.insert(key);
    // The set is ordered, so the file comes out sorted. A failed write is ignored, and the hint
    // may then come again.
    std::ignore = os::atomic_write(file, text::join(seen, "\n"), {.create_parents = true});
    return Match{*keyword, hint.text};
  }
  return std::nullopt;
}

}  // namespace

std::string hint_key(const adapter::Hint& hint) {
  constexpr std::uint8_t end_of_text = 0xff;  // No UTF-8 holds it.
  auto count = text::to_big_endian<std::uint64_t>(hint.keywords.size());
  // Reversing the big-endian bytes puts the lowest first: 2 keywords become 02 and seven zero
  // bytes.
  std::ranges::reverse(count);

  text::ByteWriter content;
  content.raw(count);
  for (const std::string& keyword : hint.keywords) content.raw(keyword).u8(end_of_text);
  content.raw(hint.text).u8(end_of_text).u8(hint.regex ? 1 : 0);
  return fmt::format("{:016x}", crypto::siphash13(content.take()));
}

std::optional<std::string> select_and_mark_hint(const Home& home, const adapter::Manifest& manifest,
                                                const SessionKey& session,
                                                std::string_view message) {
  const auto match = take_first_unseen(home, manifest, session, message, "");
  if (!match) return std::nullopt;
  return fmt::format(R"(keyword hint for KIV adapter {}: "{}"-->{})", manifest.adapter.name,
                     match->keyword, match->text);
}

std::optional<std::string> select_and_mark_shell_hint(
    const Home& home, const adapter::Manifest& manifest, const SessionKey& session,
    std::string_view message, std::string_view shell_adapter, HintForm form) {
  const bool teaser = form == HintForm::teaser;
  // The prefix keeps shells and forms apart: for `lamp` the keys begin with `lamp/teaser/` or
  // `lamp/full/`, while an adapter's own hint has the bare hash.
  const auto match =
      take_first_unseen(home, manifest, session, message,
                        fmt::format("{}/{}/", shell_adapter, teaser ? "teaser" : "full"));
  if (!match) return std::nullopt;
  if (teaser) {
    return fmt::format(
        R"(the {0} shell has a hint about "{1}". `kiv adapter hints {0}` if you want to see it.)",
        shell_adapter, match->keyword);
  }
  return fmt::format(R"(keyword hint for KIV shell adapter {}: "{}"-->{})", shell_adapter,
                     match->keyword, match->text);
}

}  // namespace kiv::harness
