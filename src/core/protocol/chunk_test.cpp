#include "core/protocol/chunk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text/split.h"
#include "base/text/utf8.h"
#include "core/protocol/event.h"

namespace kiv::protocol {
namespace {

constexpr std::size_t limit = 400;

std::string id_of(const std::string& line) { return line.substr(line.find("id=\"") + 4, 8); }

TEST(Chunk, OneByteOverTheLimitMakesParts) {
  const std::string fits = compose_msg_event("al", std::string(364, 'x'));
  ASSERT_EQ(fits.size(), limit);
  EXPECT_EQ(chunk_if_oversized(fits, limit), std::vector{fits});

  const auto parts = chunk_if_oversized(compose_msg_event("al", std::string(365, 'x')), limit);
  const std::string id = id_of(parts.at(0));
  EXPECT_EQ(
      parts,
      (std::vector{
          fmt::format(R"(<EVENT-PART seq="1/2" id="{}" type="msg" from="al">{})"
                      "</EVENT-PART>",
                      id, std::string(324, 'x')),
          fmt::format(R"(<EVENT-PART seq="2/2" id="{}">{}</EVENT-PART>)", id, std::string(41, 'x')),
      }));
}

TEST(Chunk, WhatCannotBeCutComesBackWhole) {
  const std::string body(1000, 'x');
  for (const std::string& text : {
           body,
           "<EVENT-PART seq=\"1/1\">" + body + "</EVENT-PART>",
           "<EVENTS>" + body + "</EVENT>",
           "<EVENT" + std::string(limit, ' ') + "></EVENT>",
           compose_msg_event(std::string(295, 'a'), body),
       }) {
    EXPECT_EQ(chunk_if_oversized(text, limit), std::vector{text});
  }
  EXPECT_GT(chunk_if_oversized(compose_msg_event(std::string(294, 'a'), body), limit).size(), 1);
}

TEST(Chunk, TheLargestMessageFitsEveryLineAndJoinsUpAgain) {
  const std::string body = text::repeat("日本 & 😀\n" + std::string(1009, 'x'), 16 * 1024);
  const auto parts = chunk_if_oversized(compose_msg_event("al", body), limit);
  const std::string id = id_of(parts.at(0));

  std::string joined = "<EVENT>";
  for (std::size_t number = 1; const std::string& line : parts) {
    ASSERT_LE(line.size(), limit);
    ASSERT_TRUE(text::is_valid_utf8(line));
    ASSERT_TRUE(line.starts_with(
        fmt::format(R"(<EVENT-PART seq="{}/{}" id="{}")", number++, parts.size(), id)));
    joined += text::rsplit_once(text::split_once(line, ">")->after, "</EVENT-PART>")->before;
  }
  EXPECT_TRUE(parse_event(joined + "</EVENT>").value().body == body);
}

}  // namespace
}  // namespace kiv::protocol
