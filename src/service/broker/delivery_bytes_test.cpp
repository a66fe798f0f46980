#include "service/broker/delivery_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/os/testing/temp_dir.h"

namespace kiv::broker {
namespace {

using Pieces = std::vector<std::pair<std::string, Piece>>;
using enum Piece;

// Only the write of "lost" fails.
void deliver(DeliveryBytes& evidence, const Pieces& pieces) {
  const auto delivery = std::make_shared<DeliveryAccumulator>();
  for (const auto& [bytes, piece] : pieces) {
    evidence.write_through({bytes, delivery, piece}, [](auto some) { return some != "lost"; });
  }
}

TEST(DeliveryBytes, MatchesWholeTextsWhateverSurroundsThem) {
  const struct {
    Pieces pieces;
    std::string payload;
    bool matches;
  } cases[] = {
      {{{"hel", text}, {"lo", final_text}}, " hello\n", true},
      {{{"hel", text}, {"lo", final_text}}, "hel", false},
      {{{"hel", text}}, "hel", false},
      {{{" ", text}, {" a ", text}, {"\t", text}, {"b \n", final_text}}, "a \tb", true},
      {{{"\x15", key}, {"h", text}, {"x", key}, {"i", final_text}}, "hi", true},
      {{{"one ", final_text}, {"two", final_text}}, "one two", true},
      {{{"hi\v", final_text}}, "hi", false},
      {{{" \n", final_text}}, "\t", true},
      {{{"", final_text}}, "", false},
      {{{"lost", text}, {"!", final_text}}, "lost!", false},
  };
  for (const auto& [pieces, payload, matches] : cases) {
    DeliveryBytes evidence;
    deliver(evidence, pieces);
    EXPECT_EQ(evidence.matches(payload), matches) << payload;
  }
}

TEST(DeliveryBytes, SaysWhenItCannotBeTrusted) {
  DeliveryBytes evidence(std::nullopt, 1);
  evidence.write_through({"the user's"}, [](auto) { return false; });
  deliver(evidence, {{"one", final_text}});
  deliver(evidence, {{"one", final_text}});
  EXPECT_EQ(evidence.unavailable_reason(), std::nullopt);

  deliver(evidence, {{"two", final_text}});
  EXPECT_EQ(evidence.unavailable_reason(), "delivery-evidence-capacity");
  EXPECT_TRUE(evidence.matches("one"));

  evidence.write_through({"\r", std::make_shared<DeliveryAccumulator>(), key}, [&](auto) {
    EXPECT_EQ(evidence.unavailable_reason(), "delivery-write-in-progress");
    return false;
  });
  deliver(evidence, {{"one", final_text}});
  EXPECT_EQ(evidence.unavailable_reason(), "delivery-write-unproven");
}

TEST(DeliveryBytes, KeepsEveryDeliveryUpToItsBound) {
  constexpr std::size_t bound = 500;
  DeliveryBytes evidence(std::nullopt, bound);
  for (std::size_t each = 0; each < bound; ++each) {
    deliver(evidence, {{fmt::format("message {}", each * 7919 % bound), final_text}});
  }
  deliver(evidence, {{"message 3", final_text}});
  EXPECT_EQ(evidence.unavailable_reason(), std::nullopt);
  for (std::size_t each = 0; each < bound; ++each) {
    EXPECT_TRUE(evidence.matches(fmt::format(" message {}\n", each))) << each;
  }

  deliver(evidence, {{"one more", final_text}});
  EXPECT_FALSE(evidence.matches("one more"));
  EXPECT_EQ(evidence.unavailable_reason(), "delivery-evidence-capacity");
}

// The older deliveries lie in the session's file, and are matched and told apart as those in
// memory.
TEST(DeliveryBytes, HoldsItsWindowInMemoryAndTheRestInAFile) {
  using Texts = std::vector<std::string>;
  const struct {
    std::string name;
    std::size_t capacity;
    std::size_t window;
    std::string folder;  // Within the test's; "-" for none.
    Texts delivered;
    Texts matching;
    Texts not_matching;
    std::optional<std::string_view> reason;
  } cases[] = {
      {"filed ones match", 100, 2, "", {"a", "b", "c", "d", "e"}, {"a", "b", "e"}, {"f"}, {}},
      {"repeats count once",
       6,
       2,
       "",
       {"a", "b", "c", "d", "e", "f", "a", "b", "c", "d", "e", "f", " a\n"},
       {"a", "f"},
       {},
       {}},
      {"a filed one again at the capacity",
       4,
       2,
       "",
       {"a", "b", "c", "d", "a", "c"},
       {"a", "d"},
       {},
       {}},
      {"a new one past the capacity",
       6,
       2,
       "",
       {"a", "b", "c", "d", "e", "f", "g", "a"},
       {"a", "f"},
       {"g"},
       "delivery-evidence-capacity"},
      {"no folder",
       100,
       3,
       "-",
       {"a", "b", "c", "d"},
       {"a", "c"},
       {"d"},
       "delivery-evidence-capacity"},
      {"a folder that is not there",
       100,
       3,
       "gone",
       {"a", "b", "c", "d"},
       {"a", "c"},
       {"d"},
       "delivery-evidence-capacity"},
  };
  for (const auto& each : cases) {
    const os::testing::TempDir dir;
    DeliveryBytes evidence(each.folder == "-" ? std::nullopt : std::optional(dir / each.folder),
                           each.capacity, each.window);
    for (const std::string& text : each.delivered) {
      deliver(evidence, {{text, final_text}});
      EXPECT_LE(evidence.held_in_memory(), each.window) << each.name;
    }
    for (const std::string& text : each.matching) EXPECT_TRUE(evidence.matches(text)) << each.name;
    for (const std::string& text : each.not_matching) {
      EXPECT_FALSE(evidence.matches(text)) << each.name;
    }
    EXPECT_EQ(evidence.unavailable_reason(), each.reason) << each.name;
    EXPECT_EQ(dir.names(), std::vector<std::string>()) << each.name;
  }
}

TEST(DeliveryBytes, ADayOfDeliveriesTakesNoMoreMemoryThanAMinute) {
  const os::testing::TempDir dir;
  DeliveryBytes evidence(dir.path(), 10'000, 64);
  for (int each = 0; each < 10'000; ++each) {
    deliver(evidence, {{fmt::format("message {}", each), final_text}});
    ASSERT_LE(evidence.held_in_memory(), 64U);
  }
  EXPECT_EQ(evidence.unavailable_reason(), std::nullopt);
  for (const int each : {0, 4'999, 9'935, 9'999}) {
    EXPECT_TRUE(evidence.matches(fmt::format("message {}\n", each))) << each;
  }
  EXPECT_FALSE(evidence.matches("message 10000"));
  deliver(evidence, {{"message 10000", final_text}});
  EXPECT_EQ(evidence.unavailable_reason(), "delivery-evidence-capacity");
}

}  // namespace
}  // namespace kiv::broker
