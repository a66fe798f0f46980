/*
 * Checks the bytes of pairing frames in both directions, then forms that only the reader meets,
 * then the error texts. The byte patterns go through bytes(), whose shorthand keeps long tags and
 * seeds short. Whole frames are compared, so a field lost on the way makes a case fail.
 */
#include "link/pairing/frames.h"

#include "base/json/json.h"
#include "base/os/testing/results.h"
#include "base/text/encoding.h"
#include "base/text/split.h"

namespace kiv::pairing {
namespace {

using os::testing::must;

// Hexadecimal, where T stands for a tag, S for a seed, N for a 64-bit 9 and _ for a 32-bit 0.
std::string bytes(std::string_view pattern) {
  std::string hex = text::replace_all(pattern, " ", "");
  // T becomes 32 bytes and S becomes 20, with only the first one set, which matches {7} and {5} in
  // the expected values. N must be replaced before _, because what replaces it contains one.
  hex = text::replace_all(hex, "T", "07" + std::string(62, '0'));
  hex = text::replace_all(hex, "S", "05" + std::string(38, '0'));
  hex = text::replace_all(hex, "N", "_00000009");
  return must(text::hex_decode(text::replace_all(hex, "_", "00000000")));
}

TEST(PairingFrames, KeepTheirWireForm) {
  const SpakeAnswer answer{"m", {7}};
  // The second value, the subnet, is empty because it does not travel: on the wire the key "k" is
  // followed directly by the label "l".
  const trust::RosterEntry member{"k", "", "l", "i", must(json::parse("[ ]")), "1", 9};
  const std::pair<Frame, std::string_view> cases[] = {
      {frame::Abort{AbortReason::rate_limited, 9}, "00 02 N"},
      {frame::Hello{"h", 9}, "01 0000000168 N"},
      {frame::Hello{"h", 9, NodeIntro{"l", ""}}, "01 0000000168 N 000000016c _"},
      {frame::Announce{9}, "02 N"},
      {frame::Spake1{"\xff"}, "03 00000001ff"},
      {frame::Spake2{{answer}}, "04 000000016d T"},
      {frame::Spake2{{answer, SpakeAnswer{"a", {7}}}}, "04 000000016d T 0000000161 T"},
      {frame::Spake2{{answer, answer, answer, answer}},
       "04 000000016d T 000000016d T 000000016d T 000000016d T"},
      {frame::Confirm{{7}}, "05 T"},
      {frame::Done{true}, "06 01"},
      {frame::Done{false}, "06 00"},
      {frame::Seed{{5}, 9}, "07 S N _ _ _ 00"},
      {frame::Seed{{5}, 9, {{.lease_epoch = 9}}, {}, {}, trust::Mode::open},
       "07 S N 00000001 _____ N _ _ 01"},
      {frame::Seed{{5}, 9, {member}, {{"t", "", "2"}}, trust::SubnetSeed{5}, trust::Mode::closed},
       "07 S N 00000001 000000016b 000000016c 0000000169 000000025b5d 0000000131 N"
       "00000001 0000000174 0000000132 00000014 S 02"},
  };
  for (const auto& [frame, wire] : cases) {
    EXPECT_EQ(encode_frame(frame), bytes(wire)) << wire;
    EXPECT_TRUE(must(decode_frame(bytes(wire))) == frame) << wire;
  }
}

TEST(PairingFrames, ReadShorterAndLongerForms) {
  // These go one way only, since encode_frame writes a Seed in full. They cover a Seed that stops
  // early, bytes after the last known one, and a Done byte of 2, which counts as accepted.
  const std::pair<std::string_view, Frame> cases[] = {
      {"07 S N", frame::Seed{{5}, 9}},
      {"07 S N _ _", frame::Seed{{5}, 9}},
      {"07 S N _ _ _ 00 ff", frame::Seed{{5}, 9}},
      {"06 02 ff", frame::Done{true}},
      // A fifth answer is more than any responder gives.
      {"04 _ T _ T _ T _ T 000000016d T",
       frame::Spake2{std::vector<SpakeAnswer>(4, SpakeAnswer{"", {7}})}},
  };
  for (const auto& [wire, frame] : cases) {
    EXPECT_TRUE(must(decode_frame(bytes(wire))) == frame) << wire;
  }
}

TEST(PairingFrames, SayWhatIsWrongWithOne) {
  // The length 00010000 is 65536 and allowed, so that case fails only for its missing bytes, while
  // 00010001 is one too many. A row count of ffffffff is not refused as such; it fails when the
  // rows run out. An admin seed field with no mode byte after it is truncated too.
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "frame truncated"},
      {"08", "unknown frame tag 8"},
      {"00 01 _", "frame truncated"},
      {"01 00000001ff N", "subnet name not utf-8"},
      {"01 _ N 00", "frame truncated"},
      {"01 _ N _", "frame truncated"},
      {"01 _ N 00000001ff", "intro label not utf-8"},
      {"01 _ N _ 00000001ff", "intro machine id not utf-8"},
      {"03 00010000", "frame truncated"},
      {"03 00010001", "field length out of range"},
      {"04 _ T 00", "frame truncated"},
      {"07 S N 00", "frame truncated"},
      {"07 S N ffffffff", "frame truncated"},
      {"07 S N _ ffffffff", "frame truncated"},
      {"07 S N 00000001 _ 00000001ff", "roster label not utf-8"},
      {"07 S N 00000001 ___ 000000017b", "roster address not json"},
      {"07 S N _ 00000001 _ 00000001ff", "tombstone stamp not utf-8"},
      {"07 S N _ _ _", "frame truncated"},
      {"07 S N _ _ 00000004 _", "admin seed is 4 bytes, want 20"},
      {"07 S N _ _ _ 03", "unknown subnet mode byte 3"},
  };
  for (const auto& [wire, text] : cases) {
    const auto decoded = decode_frame(bytes(wire));
    ASSERT_FALSE(decoded) << wire;
    EXPECT_EQ(decoded.error().text, "pairing wire protocol error: " + text) << wire;
  }
}

TEST(PairingFrames, AnAbortTellsTheJoinerWhy) {
  const std::pair<int, std::string_view> cases[] = {
      {1, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, "pairing refused: pairing rate-limited — retry in 30s"},
      {3, "pairing rejected: TOTP step outside the ±1 window"},
      {4, "pairing rejected: unknown subnet home"},
      {5, "key confirmation failed — pairing aborted"},
      {7, "pairing wire protocol error: unknown abort reason 7"},
  };
  for (const auto& [reason, text] : cases) {
    // The detail is 30 for every reason, but only the rate limit shows it. Reason 7 is not in the
    // enum and must still be named by its number.
    EXPECT_EQ(map_abort({static_cast<AbortReason>(reason), 30}, "home").text, text);
  }
}

}  // namespace
}  // namespace kiv::pairing
