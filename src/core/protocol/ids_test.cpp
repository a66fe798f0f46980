/*
 * Tests the rules for names, and with them how addresses and endpoint types are parsed. Many
 * refusals are checked by the start of the error text, so the wording and the reported positions
 * are pinned too. Some inputs break two rules at once, which fixes the one that is reported first.
 */
#include "core/protocol/ids.h"

#include <map>
#include <unordered_set>

#include <gmock/gmock.h>

#include "base/json/json.h"
#include "base/text/split.h"
#include "core/protocol/address.h"
#include "core/protocol/endpoint_type.h"
#include "core/protocol/testing/names.h"

namespace kiv::protocol {
namespace {

using ::testing::StartsWith;
using namespace std::string_literals;

TEST(EndpointId, IsMeasuredInCharacters) {
  // The repeated character takes three bytes, so its 64 copies pass only if the limit counts
  // characters.
  for (const std::string& id : {text::repeat("日", 64), "カナー-ok_1"s}) {
    EXPECT_EQ(EndpointId::parse(id).value(), id);
  }
  // In "日本 b" the space is the seventh byte but the third character, so position 2 shows that
  // characters are counted, from zero.
  const std::pair<std::string, const char*> refused[] = {
      {"", "endpoint id must not be empty"},
      {std::string(65, '!'), "endpoint id too long (65 chars; max 64)"},
      {"日本 b", "endpoint id has a disallowed character ' ' at position 2 (allowed: A-Z"},
      {"über", "endpoint id has a disallowed character 'ü' at position 0"},
      {"Ａ", "endpoint id has a disallowed character 'Ａ' at position 0"},
      {"a\x1b", "endpoint id has a disallowed character '\\u{1b}' at position 1"},
  };
  for (const auto& [id, error] : refused) {
    EXPECT_THAT(EndpointId::parse(id).error().text, StartsWith(error));
  }
}

TEST(Names, NoneLeadsOutOfItsDirectory) {
  // The s suffix keeps the NUL in "..\0", which a plain char pointer would lose.
  for (const std::string& text : {""s, "."s, ".."s, "bob/"s, "/etc"s, "../x"s, "..\0"s, "\xff"s}) {
    EXPECT_FALSE(PerchName::parse(text)) << text;
    EXPECT_FALSE(SubnetName::parse(text)) << text;
    EXPECT_FALSE(SessionKey::parse(text)) << text;
    // The same texts that three parsers refuse become usable through `of`: "/etc" turns into
    // "_etc", ".." into "_.." and "..\0" into ".._".
    EXPECT_TRUE(PerchName::parse(SessionKey::of(text))) << text;
  }
  EXPECT_THROW(PerchName().component(), std::logic_error);
}

TEST(Names, OnlyIdsAreBoundByTheIdRule) {
  EXPECT_TRUE(PerchName::parse("cli@host.lan"));
  // At 71 characters this is longer than an endpoint id may be, but a perch name has no such
  // limit.
  EXPECT_TRUE(PerchName::parse(std::string(64, 'a') + "-psyche"));
  EXPECT_TRUE(SubnetName::parse("home lab (é)"));
  EXPECT_EQ(SubnetName::parse("a:/").error().text,
            "subnet name may not contain ':' (reserved): a:/");
  // A dot inside the text stays; only a key that is "." or ".." as a whole gets a prefix.
  EXPECT_EQ(SessionKey::of("a/b:c\\d.é"), "a_b_c_d.é");
}

TEST(Names, ASenderLabelIsPrintable) {
  for (const std::string& label :
       {"cli@host.lan"s, "ann"s, "Ann (é)"s, "../x"s, std::string(255, 'a')}) {
    EXPECT_TRUE(validate_sender_label(label)) << label;
  }
  // U+0085 is a control character outside ASCII and takes two bytes, so the test has to look at
  // decoded characters.
  const std::pair<std::string, const char*> refused[] = {
      {"", "sender label must not be empty"},
      {"a\xff", "sender label is not UTF-8"},
      {std::string(256, 'a'), "sender label too long (256 bytes; max 255)"},
      {"a\x1b[2J", "sender label has a control character '\\u{1b}' at position 1"},
      {"a\nb", "sender label has a control character '\\n' at position 1"},
      {"\u0085", "sender label has a control character"},
  };
  for (const auto& [label, error] : refused) {
    EXPECT_THAT(validate_sender_label(label).error().text, StartsWith(error)) << label;
  }
}

TEST(Names, ServeAsKeys) {
  // The transparent std::less<> lets the map be searched with a plain string, without making a
  // PerchName first.
  const std::map<PerchName, int, std::less<>> ordered = {{"b"_id, 1}, {"a@x"_perch, 2}};
  EXPECT_EQ(ordered.begin()->first, "a@x");
  EXPECT_TRUE(ordered.contains(std::string("b")));
  EXPECT_TRUE(std::unordered_set{"b"_id}.contains("b"_id));
  // The width applies to each element, because the formatter for names inherits the parsing of
  // string_view's format spec.
  EXPECT_EQ(fmt::format("{:>3}", fmt::join(std::vector{"a"_id, "b"_id}, ",")), "  a,  b");
}

TEST(Names, AreCheckedOnTheirWayInFromJson) {
  using Members = std::map<SubnetName, std::vector<EndpointId>>;
  // The keys stand in sorted order here, as the map writes them, so the text can come back
  // identical.
  constexpr std::string_view written = R"({"home":["a","b"],"lab":[]})";
  EXPECT_EQ(json::write(json::read<Members>(written).value()), written);
  // Here a key fails the read, and in the next line an element of an array does.
  EXPECT_FALSE(json::read<Members>(R"({"../home":[]})"));
  EXPECT_FALSE(json::read<Members>(R"({"home":["cli@host"]})"));
}

TEST(NodeId, HasOneSpelling) {
  EXPECT_EQ(testing::node_id('A'), testing::node_id('a'));
  EXPECT_EQ(testing::node_id('A').short_form(), "aaaaaaaa");
  // Eight digits are what short_form gives, and they are not accepted back as a node id.
  EXPECT_FALSE(NodeId::parse("aaaaaaaa"));
  EXPECT_FALSE(NodeId::parse(std::string(64, 'g')));
}

TEST(Address, QualifiersAreOptional) {
  EXPECT_EQ(Address::parse("ops:alpha@node7").value(),
            (Address{"ops"_subnet, "alpha"_id, "node7"}));
  for (const char* text : {"alpha", "ops:alpha", "alpha@node7"}) {
    EXPECT_EQ(Address::parse(text).value().id, "alpha");
    EXPECT_EQ(Address::parse(text).value().to_string(), text);
  }
}

TEST(Address, TheErrorNamesTheBadPart) {
  // The errors show how the text is cut. In "a@b@c" the last "@" starts the node, leaving "a@b" as
  // the id, and in "a:b:c" the first colon ends the subnet, leaving "b:c". The node of "x@a:b" is
  // "a:b", so it is cut off before a colon is looked for. With several bad parts the id is
  // reported first, then the subnet, then the node.
  const std::pair<const char*, const char*> cases[] = {
      {"a@b@c", "invalid endpoint id: endpoint id has a disallowed character '@' at position 1"},
      {"a:b:c", "invalid endpoint id: endpoint id has a disallowed character ':' at position 1"},
      {"bad!:bad?", "invalid endpoint id: endpoint id has a disallowed character '?'"},
      {":x@", "invalid subnet qualifier: endpoint id must not be empty"},
      {"x@a:b", "invalid node qualifier: endpoint id has a disallowed character ':'"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_THAT(Address::parse(text).error().text, StartsWith(error));
  }
}

TEST(EndpointType, UnknownTagsAreKept) {
  using enum EndpointType::Kind;
  // The colon belongs to the shell tag and case matters, so "shell" and "Psyche" are unknown, yet
  // each keeps its text.
  const std::pair<const char*, EndpointType::Kind> cases[] = {
      {"psyche", psyche}, {"shell:", shell}, {"shell", unknown}, {"Psyche", unknown}, {"", unknown},
  };
  for (const auto& [tag, kind] : cases) {
    EXPECT_EQ(EndpointType::from_tag(tag).kind(), kind);
    EXPECT_EQ(EndpointType::from_tag(tag).tag(), tag);
  }
  // Only the first colon separates the adapter, which may hold more of them.
  EXPECT_EQ(EndpointType::from_tag("shell:a:b").shell_adapter(), "a:b");
}

}  // namespace
}  // namespace kiv::protocol
