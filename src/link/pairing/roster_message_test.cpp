// The two messages that follow a membership proof, against their bytes.
#include "link/pairing/roster_message.h"

#include <gtest/gtest.h>

#include "link/pairing/seed_transfer.h"

namespace kiv::pairing {
namespace {

using text::ByteWriter;

// Lays out one member and one tombstone by hand instead of through put_rows, so a change of field
// order made in both writer and reader still fails the test.
std::string roster_bytes(std::string_view label, std::string_view address) {
  ByteWriter out;
  out.u32(1).field("key").field("home").field(label).field("mid").field(address).field("17").u64(9);
  return out.u32(1).field("old").field("work").field("5").take();
}

// Takes a valid message whose first four bytes are a count. Each shorter prefix, the empty one
// included, must be refused, and so must one extra zero byte. The last check raises the count to
// 4294967295 while the rows stay as they were.
void expect_only_the_whole_decodes(const std::string& bytes, const auto& decode) {
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(decode(bytes.substr(0, size))) << size;
  }
  EXPECT_FALSE(decode(bytes + '\0'));
  EXPECT_FALSE(decode("\xff\xff\xff\xff" + bytes.substr(4)));
}

TEST(RosterMessage, HasItsWireForm) {
  const std::string bytes = roster_bytes("alpha", R"({"id":"key"})");
  const trust::RosterStore rows = dec_roster(bytes).value();
  EXPECT_EQ(rows.members.at(0), (trust::RosterEntry{"key", "home", "alpha", "mid",
                                                    json::Object{{"id", "key"}}, "17", 9}));
  EXPECT_EQ(rows.tombstones.at(0), (trust::Tombstone{"old", "work", "5"}));
  EXPECT_EQ(enc_roster(rows), bytes);
  EXPECT_EQ(dec_roster(roster_bytes("alpha", "")).value().members.at(0).address, std::nullopt);

  expect_only_the_whole_decodes(bytes, dec_roster);
  // The label is not UTF-8 in the first of these, and the address is cut-off JSON in the second.
  // The lengths are right in both, so it is the content that is refused.
  EXPECT_FALSE(dec_roster(roster_bytes("\xff", "")));
  EXPECT_FALSE(dec_roster(roster_bytes("alpha", "{")));
}

TEST(SeedTransfer, HasItsWireForm) {
  // The seed is a byte that is not valid UTF-8 and must still pass, since a seed is raw bytes
  // where a name is text.
  const std::vector<SeedPush> pushes{{"home", "\xff", 2}};
  const std::string bytes = ByteWriter().u32(1).field("home").field("\xff").u64(2).take();
  EXPECT_EQ(enc_seedxfer(pushes), bytes);
  EXPECT_EQ(dec_seedxfer(bytes), pushes);
  expect_only_the_whole_decodes(bytes, dec_seedxfer);
}

}  // namespace
}  // namespace kiv::pairing
