/*
 * Checks the mapping from a delivery fate to the one-word reply that a peer gets, and from that
 * reply back to a fate. A table pairs each fate with its word and with the fate read from it. The
 * first test walks the enum by number and looks each value up in the table, and the second feeds
 * in words that must not be recognised.
 */
#include "service/remote/wan_reply.h"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "base/json/names.h"
#include "core/peer/ndjson.h"

namespace kiv::remote {
namespace {

using mail::Fate;

// Going out and coming back need not agree: typed leaves as "delivered" and is read back as
// delivered. Only fates with a word of their own, and unconfirmed, come back unchanged.
struct Crossing {
  Fate fate;
  std::optional<std::string_view> word;  // None: no reply is sent.
  Fate read_back;
};

// Every fate, with the word that a node of any release reads for it and what the sender makes of
// that word again.
constexpr std::array<Crossing, 28> crossings{{
    {Fate::typed, "delivered", Fate::delivered},
    {Fate::listened, "delivered", Fate::delivered},
    {Fate::delivered, "delivered", Fate::delivered},
    {Fate::drained, "delivered", Fate::delivered},
    {Fate::spooled, "spooled", Fate::spooled},
    {Fate::spooled_idle_only, "spooled", Fate::spooled},
    {Fate::deferred, "spooled", Fate::spooled},
    {Fate::duplicate, "duplicate", Fate::duplicate},
    {Fate::refused, "refused", Fate::refused},
    {Fate::no_perch, "no_perch", Fate::no_perch},
    {Fate::not_listening, std::nullopt, Fate::unconfirmed},
    {Fate::unknown, std::nullopt, Fate::unconfirmed},
    {Fate::excluded, std::nullopt, Fate::unconfirmed},
    {Fate::ambiguous, std::nullopt, Fate::unconfirmed},
    {Fate::not_hosted, std::nullopt, Fate::unconfirmed},
    {Fate::busy, std::nullopt, Fate::unconfirmed},
    {Fate::no_translation, std::nullopt, Fate::unconfirmed},
    {Fate::too_large, std::nullopt, Fate::unconfirmed},
    {Fate::not_typed, std::nullopt, Fate::unconfirmed},
    {Fate::empty, std::nullopt, Fate::unconfirmed},
    {Fate::empty_ring, std::nullopt, Fate::unconfirmed},
    {Fate::failed, std::nullopt, Fate::unconfirmed},
    {Fate::stopped, std::nullopt, Fate::unconfirmed},
    {Fate::attachment_refused, std::nullopt, Fate::unconfirmed},
    {Fate::unconfirmed, std::nullopt, Fate::unconfirmed},
    {Fate::peer_silent, std::nullopt, Fate::unconfirmed},
    {Fate::broken_off, std::nullopt, Fate::unconfirmed},
    {Fate::unreached, std::nullopt, Fate::unconfirmed},
}};

TEST(WanReply, EveryFateCrossesAsAWordThatEveryReleaseReads) {
  // Fate::unreached is the last.
  for (auto value = 0; value <= static_cast<int>(Fate::unreached); ++value) {
    // The cast counts on enumerators numbered from 0 without gaps, up to the bound of the loop.
    const auto fate = static_cast<Fate>(value);
    const std::string_view name = json::name_of(fate);
    const auto row = std::ranges::find(crossings, fate, &Crossing::fate);
    // Ends the test when a fate has no row, because the lines below dereference row.
    ASSERT_NE(row, crossings.end()) << name;

    const auto reply = reply_of(fate);
    EXPECT_EQ(reply.has_value(), row->word.has_value()) << name;
    EXPECT_EQ(fate_of(reply), row->read_back) << name;
    if (reply) {
      // The whole line is compared, with key, quotes and the final newline, so a change of the
      // wire form fails here too.
      EXPECT_EQ(peer::encode_line(*reply), fmt::format("{{\"outcome\":\"{}\"}}\n", *row->word))
          << name;
      // A word that came back goes out again as itself.
      EXPECT_EQ(word_of(fate_of(reply)), row->word) << name;
    }
  }
}

TEST(WanReply, AWordThisReleaseDoesNotKnowGivesNoFate) {
  // Matching is exact: a capital, a trailing blank or a hyphen for the underscore is a miss.
  // "typed" misses as well, since that fate crosses as "delivered".
  for (const char* word : {"Delivered", "delivered ", "", "sent", "no-perch", "typed"}) {
    EXPECT_EQ(fate_of(peer::WanReply{word}), Fate::unconfirmed) << word;
  }
  EXPECT_EQ(fate_of(std::nullopt), Fate::unconfirmed);
}

}  // namespace
}  // namespace kiv::remote
