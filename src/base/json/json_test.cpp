/*
 * Tests JSON through its public interface. Most cases go from text to a `Value` and back, and
 * compare the written text or the start of the error. The rest cover escaping, layout, the cost of
 * merging, and a `Value` that is built and changed by hand.
 */
#include "base/json/json.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"

namespace kiv::json {
namespace {

using os::testing::must;
using ::testing::StartsWith;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, WritesBackWhatItParsed) {
  std::string escaped;
  // 5,000 copies of three characters: 15,000 in all, used both as a key and as a string.
  for (int i = 0; i < 5'000; ++i) escaped += R"(a\")";
  const std::pair<std::string, std::string> cases[] = {
      {" {\"z\": 1, \"a\": [true, null, {}]}\r\n", R"({"z":1,"a":[true,null,{}]})"},
      {"[18446744073709551615,-9223372036854775808]",
       "[18446744073709551615,-9223372036854775808]"},
      {"[1.0,0.30000000000000004,1e2,-2.5]", "[1.0,0.30000000000000004,100.0,-2.5]"},
      {"12.25", "12.25"},
      {R"("\u00e9\ud83d\ude00\/\u007f")", "\"é😀/\x7f\""},
      {R"("\u0000\u001F\b\t\n\f\r\"\\")", R"("\u0000\u001f\b\t\n\f\r\"\\")"},
      {R"({"a":1,"b":[{"c":1,"c":2}],"a":3})", R"({"a":3,"b":[{"c":2}]})"},
      {nested(127), nested(127)},
      {R"([[{"k":[1,{"x":[{}]}],"l":2}],{"\u00e9, and a name of some length":"\n"},[]])",
       R"([[{"k":[1,{"x":[{}]}],"l":2}],{"é, and a name of some length":"\n"},[]])"},
      // Long enough with escapes that they come in pieces.
      {"{\"" + escaped + R"(":")" + escaped + R"(","n":-1.5e1})",
       "{\"" + escaped + R"(":")" + escaped + R"(","n":-15.0})"},
  };
  for (const auto& [text, written] : cases) EXPECT_EQ(write(must(parse(text))), written);
}

TEST(Json, RefusesWhatIsNotOneValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a":)", "EOF while parsing"},
      {"{}\n {}", "trailing characters at line 2 column 2"},
      {"[1,]", "syntax error"},
      {"\"\xff\"", "syntax error"},
      {"\"a\nb\"", "syntax error"},
      {R"("\ud800 lone")", ""},
      {"1e999", "number out of range"},
      {nested(128), "recursion limit exceeded"},
      {std::string(1'000'000, '['), "recursion limit exceeded"},
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_data);
    // An empty expectation matches any text, so the lone surrogate is checked just for failing
    // with the right kind.
    EXPECT_THAT(parsed.error().text, StartsWith(error));
  }
}

TEST(Json, EscapesEveryCharacterAtEveryPlaceInAWord) {
  for (int byte = 0; byte < 0x80; ++byte) {
    // Eighteen places put the character at every offset of a 16-byte block and carry it into the
    // next one. Byte 0 takes part too, since the string goes by length and not by a terminator.
    for (std::size_t place = 0; place < 18; ++place) {
      const std::string text = std::string(place, 'a') + static_cast<char>(byte) + "é and more";
      ASSERT_EQ(must(read<std::string>(quote(text))), text);
    }
  }
}

TEST(Json, WritesOnlyWhatItCanReadBack) {
  // 1e308 * 10 overflows to infinity, for which JSON has no number, so null is written.
  EXPECT_EQ(write(Object{{"a\xff", "b\xc3"}, {"n", 1e308 * 10}}), R"({"a�":"b�","n":null})");
}

TEST(Json, PrettyFormIndentsByTwo) {
  const Object value{{"a", Array{1, Object{{"b", Array{}}}}}, {"c", Object{}}};
  EXPECT_EQ(write_pretty(value), R"({
  "a": [
    1,
    {
      "b": []
    }
  ],
  "c": {}
})");
}

TEST(Json, MergesRepeatsOfAHugeObjectInGoodTime) {
  std::string text = "{";
  // Comparing each name with all earlier ones would take about five billion comparisons here. The
  // last member repeats `k0`, so the count stays at 100,000 and the first member ends up as 1.
  for (int i = 0; i < 100'000; ++i) text += fmt::format(R"("k{}":0,)", i);
  const Value value = must(parse(text + R"("k0":1})"));
  EXPECT_EQ(value.members().size(), 100'000U);
  EXPECT_EQ(value.members()[0].value, 1);
}

TEST(Value, IsBuiltAndInspected) {
  Object object{
      {"none", std::optional<int>()}, {"tags", std::vector<std::string>{"a"}}, {"n", 1.0}};
  // Setting a name that exists replaces the value in place, so `none` is still written first.
  object.set("none", Object{{"pid", 7}});
  EXPECT_TRUE(object.erase("tags"));
  Value value = object;
  EXPECT_EQ(write(value), R"({"none":{"pid":7},"n":1.0})");
  // Equality disregards the order of members.
  EXPECT_EQ(value, must(parse(R"({"n":1.0,"none":{"pid":7}})")));
  EXPECT_EQ(value["none"]["pid"].as_u64(), 7U);
  // 1.0 is held as a double, and is not taken for an integer although it is whole.
  EXPECT_EQ(value["n"].as_u64(), std::nullopt);
  EXPECT_EQ(Value(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_TRUE(value["n"]["deeper"]["still"].is_null());

  // The new value lies inside the one being assigned to, so the assignment has to take it over
  // before the old tree is destroyed.
  value = std::move(*value.if_object()->find("none"));
  EXPECT_EQ(write(value), R"({"pid":7})");
}

}  // namespace
}  // namespace kiv::json
