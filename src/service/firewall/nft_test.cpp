/*
 * Checks the marker's form and the reading of nft listings, with JSON put together from small text
 * helpers. The helpers print single chains, rules and statements, ruleset parses them as one
 * array, and owned_of brings the outcome of nft_owned down to one line. Tables of cases then
 * compare that line, or the failure's text, with an expected column and print the input of a case
 * that fails. The snapshot test is the one that starts a program, a canned nft on PATH.
 */
#include "service/firewall/nft.h"

#include <gmock/gmock.h>

#include "base/crypto/hash.h"
#include "base/json/json.h"
#include "base/os/testing/results.h"
#include "base/text/split.h"
#include "service/firewall/marker.h"
#include "service/firewall/testing/canned_tools.h"
#include "service/firewall/testing/shown.h"

namespace kiv::firewall {
namespace {

using os::testing::must;
using testing::shown;

const std::string marker = ownership_marker("/usr/bin/kiv");

// An empty text becomes "[]", a ruleset with no elements.
Ruleset ruleset(std::string_view elements) {
  return *must(json::parse(fmt::format("[{}]", elements))).if_array();
}

// The extra text lands directly after the policy's value, so it has to bring its own comma, as in
// `, "dev": "eth0"`.
std::string chain(std::string_view family, std::string_view table, std::string_view extra = "") {
  return fmt::format(
      R"({{"chain": {{"family": "{}", "table": "{}", "name": "input", "handle": 1, "type": "filter",
          "hook": "input", "prio": 0, "policy": "accept"{}}}}})",
      family, table, extra);
}

// The right side goes in as raw JSON, so a case can give a number, a quoted string or a set. The
// field is put between quotes here.
std::string port_match(std::string_view right = "5470", std::string_view field = "dport") {
  return fmt::format(
      R"({{"match": {{"op": "==", "left": {{"payload": {{"protocol": "tcp", "field": "{}"}}}},
          "right": {}}}}})",
      field, right);
}

constexpr std::string_view protocol_match =
    R"({"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "tcp"}})";
constexpr std::string_view accept = R"({"accept": null})";

// The defaults make a rule that is accepted once its statements are, so a case names only the part
// that it spoils. The handle is text and goes in unquoted, which lets a case give -1 or 7.5.
std::string rule(std::string_view statements, std::string_view comment = marker,
                 std::string_view handle = "7", std::string_view family = "inet") {
  return fmt::format(
      R"({{"rule": {{"family": "{}", "table": "filter", "chain": "input", "handle": {},
          "comment": "{}", "expr": [{}]}}}})",
      family, handle, comment, statements);
}

std::string owned_of(const Ruleset& elements) {
  const auto owned = nft_owned(elements);
  if (!owned) return shown(owned);
  std::vector<std::string> rows;
  for (const NftRule& found : *owned) {
    // A rule with another binder's marker ends in " other", as in "ip filter input #9 :5470
    // other". No owned rules at all give an empty text.
    rows.push_back(fmt::format("{} {} {} #{} :{}{}", found.family, found.table, found.chain,
                               found.handle, found.port, found.comment == marker ? "" : " other"));
  }
  return text::join(rows, "; ");
}

TEST(Marker, IsThePrefixAndTheHashOfThePathsBytesAsGiven) {
  EXPECT_EQ(marker, "kiv-bootstrap-v1-" + crypto::sha256_hex("/usr/bin/kiv"));
  EXPECT_EQ(marker.size(), 81u);
  // The path is hashed as it stands, so a trailing slash alone gives another marker.
  EXPECT_NE(ownership_marker("/usr/bin/kiv/"), marker);
  EXPECT_TRUE(is_well_formed_marker(marker));
  // The first text is one digit short at 80 bytes. The second has the right length but upper-case
  // digits.
  EXPECT_FALSE(is_well_formed_marker(marker.substr(0, 80)));
  EXPECT_FALSE(is_well_formed_marker("kiv-bootstrap-v1-" + std::string(64, 'A')));
}

TEST(NftInput, OnlyOneUnrestrictedInetFilterChainAtInputWillDo) {
  const std::string several =
      "error: nft requires one unrestricted inet/filter input base chain; "
      "multiple/family-specific/device-bound input chains are unsupported";
  // The second case shows what is passed over: elements that are no chain, among them a bare 3, a
  // chain at another hook, and an input chain of the bridge family. An ip chain beside the inet
  // one is refused for the count, an ip chain alone for its family. The names "my-table" and
  // "1table" fail on the hyphen and on the leading digit.
  const struct {
    std::string elements;
    std::string expected;
  } cases[] = {
      {chain("inet", "filter"), "filter/input"},
      {R"({"metainfo": {}}, 3, )" + chain("inet", "filter") +
           R"(, {"chain": {"family": "netdev", "table": "x", "name": "in", "hook": "ingress"}},
              {"chain": {"family": "bridge", "table": "b", "name": "i", "hook": "input"}})",
       "filter/input"},
      {chain("inet", "filter") + ", " + chain("ip", "other"), several},
      {chain("ip", "filter"), several},
      {chain("inet", "filter", R"(, "dev": "eth0")"), several},
      {chain("inet", "filter", R"(, "devices": [])"), several},
      {chain("inet", "my-table"),
       "error: nft input table/chain identifier requires unsupported quoting; no changes made"},
      {chain("inet", "1table"),
       "error: nft input table/chain identifier requires unsupported quoting; no changes made"},
      {"",
       "error: nft has no recognized existing inet input chain; bootstrap will not create a "
       "separate base chain whose accept can be overridden by later chains"},
  };
  for (const auto& [elements, expected] : cases) {
    const auto input = nft_input(ruleset(elements));
    EXPECT_EQ(input ? input->table + "/" + input->chain : shown(input), expected) << elements;
  }
}

TEST(NftOwned, OnlyATcpPortMatchAndAnAcceptAreTakenForOwned) {
  const std::string port_and_accept = port_match() + ", " + std::string(accept);
  const std::string predicates =
      "error: nft owned rule has unsupported predicates/actions; left untouched";
  const std::string scope =
      "error: nft owned rule has restricted/unknown match scope; left untouched";
  const std::string no_port = "error: nft owned rule does not name one TCP destination port";
  // Most rows spoil one thing in an accepted rule, and the expected text tells which check of
  // owned_rule stopped it. The third row expects nothing, not an error: its rules have a foreign
  // comment, an empty one or none, so even `"expr": 3` is not looked at. In the last row the
  // replacement opens one more object inside the rule, and the added "}" closes the element again,
  // so the text still parses and fails only because expr is no array.
  const struct {
    std::string elements;
    std::string expected;
  } cases[] = {
      {rule(port_and_accept), "inet filter input #7 :5470"},
      {rule(std::string(protocol_match) + ", " + port_and_accept) + ", " +
           rule(port_and_accept, ownership_marker("/opt/kiv"), "9", "ip"),
       "inet filter input #7 :5470; ip filter input #9 :5470 other"},
      {rule(port_and_accept, "operator's own") + ", " + rule("", "") + ", " +
           R"({"rule": {"family": "inet", "expr": 3}})",
       ""},
      {rule(port_match() + R"(, {"counter": null}, )" + std::string(accept)), predicates},
      {rule(port_match()), predicates},
      {rule(port_match() + R"(, {"drop": null})"), predicates},
      {rule(port_match(R"({"set": [5470, 5471]})") + ", " + std::string(accept)), no_port},
      {rule(port_match(R"("5470")") + ", " + std::string(accept)), no_port},
      {rule(port_match("0") + ", " + std::string(accept)), no_port},
      {rule(port_match("5470", "sport") + ", " + std::string(accept)), scope},
      {rule(text::replace_all(port_and_accept, "\"==\"", "\"!=\"")), scope},
      {rule(text::replace_all(port_and_accept, "\"dport\"", "\"dport\", \"base\": \"th\"")), scope},
      {rule(port_and_accept, marker, "-1"), "error: nft owned rule has no deletion handle"},
      {rule(port_and_accept, marker, "7.5"), "error: nft owned rule has no deletion handle"},
      {rule(port_and_accept, "kiv-bootstrap-v1-" + std::string(64, 'A')),
       "error: nft bootstrap comment has an unknown ownership version/identity; left untouched"},
      {rule(port_and_accept, marker.substr(0, 80)),
       "error: nft bootstrap comment has an unknown ownership version/identity; left untouched"},
      {rule(port_and_accept, marker, "7", "bridge"),
       "error: nft owned rule has unsupported family/table/chain; left untouched"},
      {text::replace_all(rule(port_and_accept), R"("expr": [)", R"("expr": {"x": [)") + "}",
       "error: nft owned rule has no structured expression"},
  };
  for (const auto& [elements, expected] : cases) {
    EXPECT_EQ(owned_of(ruleset(elements)), expected) << elements;
  }
}

TEST(NftSnapshot, TakesOnlyOneDocumentWithARulesetArray) {
  // It has to outlive the loops, as each nft_snapshot finds the tool through the PATH that it set.
  // Each say replaces the answer of the one before.
  const testing::CannedTools tools;
  // The first case counts a bare 1 as an element: the reader checks that there is an array, not
  // what it holds.
  const struct {
    std::string output;
    std::string expected;
  } cases[] = {
      {R"({"nftables": [{"metainfo": {}}, 1]})", "2 elements"},
      {R"([])", "error: nft JSON has no ruleset array"},
      {R"({"nftables": {}})", "error: nft JSON has no ruleset array"},
  };
  for (const auto& [output, expected] : cases) {
    tools.say("nft", output);
    const auto elements = nft_snapshot(tools.host());
    EXPECT_EQ(elements ? fmt::format("{} elements", elements->size()) : shown(elements), expected);
  }
  // The tool exits with 0 in both cases, so the failure comes from parsing and not from the run.
  // Only the start of the text is compared, since the parser's own message follows it.
  for (const char* unreadable : {"", R"({"nftables": []} trailing)"}) {
    tools.say("nft", unreadable);
    EXPECT_THAT(shown(nft_snapshot(tools.host())),
                ::testing::StartsWith("error: nft ruleset JSON is unreadable: "));
  }
}

}  // namespace
}  // namespace kiv::firewall
