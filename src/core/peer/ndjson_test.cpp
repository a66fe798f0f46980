#include "core/peer/ndjson.h"

#include <gmock/gmock.h>

#include "core/peer/attach.h"

namespace kiv::peer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string notice(std::string text) {
  return encode_line<AttachRecord>(AttachRecord::Notice{std::move(text)});
}

// The texts of the stream's notices, when it arrives `step` bytes at a time.
std::vector<std::string> decode(std::string_view stream, std::size_t step) {
  NdjsonDecoder<AttachRecord> decoder;
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    for (AttachRecord& record : decoder.push(stream.substr(at, step))) {
      texts.push_back(std::move(std::get<AttachRecord::Notice>(record).text));
    }
  }
  return texts;
}

TEST(Ndjson, SkipsWhatDoesNotReadWhereverTheStreamIsCut) {
  const std::string bare = R"({"kind":"notice","text":"x"})";
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  std::string stream = notice("two\nlines") + " \t" + bare + " \r\n";
  for (const std::string& bad :
       std::vector<std::string>{"", " \r", "{", "7", bare + bare, bare + "\r" + bare,
                                R"({"kind":"newer"})", "{\"kind\":\"notice\",\"text\":\"\xff\"}",
                                R"({"kind":"notice","text":"x","more":)" + deep + "}"}) {
    stream += bad + "\n";
  }
  stream += notice("日本語") + bare;

  for (std::size_t step = 1; step <= stream.size(); ++step) {
    ASSERT_THAT(decode(stream, step), ElementsAre("two\nlines", "x", "日本語")) << step;
  }
}

TEST(Ndjson, DropsOnlyTheLineThatIsTooLong) {
  const std::string longest(max_line_bytes + 1 - notice("").size(), 'x');
  // What lies beyond the limit must not be taken for a line of its own.
  const std::string padded = std::string(max_line_bytes + 100'000, ' ') + notice("hidden");
  const std::string stream = notice(longest + "x") + notice(longest) + padded + notice("after");

  for (const std::size_t step : {std::size_t{4096}, max_line_bytes, stream.size()}) {
    const std::vector<std::string> texts = decode(stream, step);
    ASSERT_EQ(texts.size(), 2) << step;
    EXPECT_TRUE(texts[0] == longest);
    EXPECT_EQ(texts[1], "after");
  }
}

// A decoder that searched or moved its buffer again for each line or byte would take many minutes.
TEST(Ndjson, IsLinearInManyLinesAndInOneLongLine) {
  std::string many;
  for (int i = 0; i < 100'000; ++i) many += notice(std::to_string(i));
  const std::vector<std::string> texts = decode(many, many.size());
  ASSERT_EQ(texts.size(), 100'000);
  EXPECT_EQ(texts.back(), "99999");

  EXPECT_THAT(decode(notice(std::string(8 << 20, 'x')), 1), ::testing::Not(IsEmpty()));
}

}  // namespace
}  // namespace kiv::peer
