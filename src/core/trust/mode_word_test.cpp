#include "core/trust/mode_word.h"

#include <gtest/gtest.h>

namespace kiv::trust {
namespace {

TEST(ModeWord, NamesTheSurfacesThatTheBlanketDoesNotReach) {
  using enum Mode;
  const std::pair<Modes, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{.all = open}, "open"},
      {{.per_surface = {{"MSG", open}, {"WEB", open}}}, "MSG open, WEB open (pinned)"},
      {{.all = closed, .per_surface = {{"WEB", closed}}},
       "closed (WEB closed, DISCOVER open (default))"},
  };
  for (const auto& [modes, word] : cases) EXPECT_EQ(mode_word(modes), word);
}

}  // namespace
}  // namespace kiv::trust
