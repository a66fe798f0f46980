/*
 * Feeds whole command lines to knock_retired_flag and checks the refusal it gives, or that it
 * gives none.
 */
#include "app/cli/knock/knock.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/text/split.h"

namespace kiv::cli {
namespace {

// Splits on whitespace with no quoting, so each piece is one argument. No refusal comes back as
// empty text, which a real refusal never is.
std::string scanned(std::string_view line) {
  std::vector<std::string> words;
  for (const std::string_view word : text::split_whitespace(line)) words.emplace_back(word);
  return knock_retired_flag(words).value_or("");
}

TEST(KnockRetiredFlags, AreRefusedWithWhatToSayInstead) {
  // An empty second value means the line must pass; otherwise it is a fragment the refusal must
  // contain.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"knock alice --mutual",
       "KNOCK_FLAG_RETIRED: `kiv knock` no longer takes --mutual — say --send-receive. Nothing "
       "was done"},
      {"knock redeem abc --one-way",
       "`kiv knock redeem` no longer takes --one-way — say --send-only"},
      {"knock approve k-1 --mutual", "an approval and a mint declare no directionality at all"},
      {"knock approve k-1 --monic --mutual", ""},
      {"knock alice --mutual=1", ""},
      {"knock alice -- --mutual", ""},
      {"send knock", ""},
  };
  for (const auto& [line, refusal] : cases) {
    const std::string found = scanned(line);
    if (refusal.empty()) {
      EXPECT_EQ(found, "") << line;
    } else {
      EXPECT_NE(found.find(refusal), std::string::npos) << line << ": " << found;
    }
  }
}

}  // namespace
}  // namespace kiv::cli
