/*
 * Checks, through score alone, which ids a filter text keeps and how it ranks them.
 */
#include "app/picker/filter.h"

#include <gtest/gtest.h>

namespace kiv::picker {
namespace {

TEST(Filter, EachKindOfTermKeepsItsIds) {
  // A term without letters rules nothing out, so blanks and bare markers keep all eight ids. With
  // "b !^a", six ids hold a b, and four of those start with an a in either case, which leaves cab
  // and ba.
  const std::pair<const char*, const char*> cases[] = {
      {"  ", "ab,Abc,cab,a-b,ba,a b,^a$,太郎,"},
      {"! ^", "ab,Abc,cab,a-b,ba,a b,^a$,太郎,"},
      {"AB", "ab,Abc,cab,a-b,a b,"},
      {"'ab", "ab,Abc,cab,"},
      {"^ab", "ab,Abc,"},
      {"ab$", "ab,cab,"},
      {"^ab$", "ab,"},
      {"'ab$", "ab,"},
      {"!ab", "a-b,ba,a b,^a$,太郎,"},
      {"b !^a", "cab,ba,"},
      {"a\\ b", "a b,"},
      {"\\^a\\$", "^a$,"},
      {"郎", "太郎,"},
  };
  for (const auto& [text, expected] : cases) {
    std::string kept;
    for (const std::string id : {"ab", "Abc", "cab", "a-b", "ba", "a b", "^a$", "太郎"}) {
      if (Filter(text).score(id)) kept += id + ",";
    }
    EXPECT_EQ(kept, expected) << text;
  }
}

TEST(Filter, CloserMatchesScoreHigher) {
  const Filter filter("web");
  const std::vector ranked{"web", "website", "my-web", "cobweb", "showmeabit"};
  // value() throws for an id that does not match, so all five must match as well.
  for (std::size_t at = 1; at < ranked.size(); ++at) {
    EXPECT_GT(filter.score(ranked[at - 1]).value(), filter.score(ranked[at]).value()) << ranked[at];
  }
}

}  // namespace
}  // namespace kiv::picker
