#include "service/broker/delivery_bytes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
  DeliveryBytes evidence(1);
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
  DeliveryBytes evidence(bound);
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

}  // namespace
}  // namespace kiv::broker
