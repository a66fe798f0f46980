/*
 * Checks that parse and format undo each other, and pins the wording and position of parse errors.
 * The error tests turn either outcome into text through one helper, so a document that is wrongly
 * accepted fails them just as a wrong message would.
 */
#include "base/toml/document.h"

#include <gmock/gmock.h>

namespace kiv::toml {
namespace {

using ::testing::StartsWith;

std::string error_of(std::string_view document) {
  const auto root = parse(document);
  return root ? "parsed" : root.error().text;
}

TEST(Document, IsWrittenInItsOwnOrderAndReadsBackEqual) {
  // `zeta` stands first so that sorted output would fail, and the bell must come back as an escape
  // while `é` stays as it is.
  const std::string document = R"(zeta = "quote \" slash \\ line\n bell \u0007 é"
"two words" = [1, -2.0, 1e+300, -inf, true, { b = [], a = {} }]
"" = [1979-05-27T07:32:00.5-08:00, 1979-05-27, 07:32:00]

[table]
x = 1

[table."a.b"]

[[list]]
n = 1

[list.inner]
m = 2

[[list]]
)";
  EXPECT_EQ(format(*parse(document).value().as<Table>()), document);
}

TEST(Document, NewKeysFollowTheOldOnesAndPrecedeSections) {
  // `t` is inline here but comes out as a section. `a` must land before `[t]`, since after that
  // header it would belong to `t`.
  Value root = parse("z = 1 # gone\nt = { k = 'v' }\nwhen = 1979-05-27 07:32:00z").value();
  (*root.as<Table>())["a"] = Value{"new"};
  EXPECT_EQ(format(*root.as<Table>()),
            "z = 1\nwhen = 1979-05-27T07:32:00Z\na = \"new\"\n\n[t]\nk = \"v\"\n");
}

TEST(Document, AKeyDefinedTwiceIsNamedWithItsTable) {
  // Positions point at the repeated key itself, past any indentation. In the inline case the
  // quoted comma is no separator, so the second `a` is found at column 23.
  const struct {
    const char *document, *position, *message;
  } cases[] = {
      {"a = 1\na = 2", "line 2, column 1", "duplicate key `a` in document root"},
      {"\xef\xbb\xbf[t]\na = 1\n  'a' = 2", "line 3, column 3", "duplicate key `a` in table `t`"},
      {"[[t]]\nu.\"a=b\" = 1\nu . \"a=b\" = 2", "line 3, column 5",
       "duplicate key `a=b` in table `t.u`"},
      {"t = { s = ',', a = 1, a = 2 }", "line 1, column 23", "duplicate key `a`"},
      {"[t.u]\n[t.u]\n[v]", "line 2, column 4", "duplicate key `u` in table `t`"},
      {"[t]\n[[t]]", "line 2, column 3", "duplicate key `t` in document root"},
      {"a.b = 1.5\na.b.c = 2", "line 2, column 1",
       "dotted key `a.b` attempted to extend non-table type (float)"},
      {"a = 'x'\n[a.b]\n[c]", "line 2, column 2",
       "dotted key `a` attempted to extend non-table type (string)"},
      {"t = { a = 1, a.b = 2 }", "line 1, column 14",
       "dotted key `a` attempted to extend non-table type (integer)"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.document);
    EXPECT_THAT(error, StartsWith(fmt::format("TOML parse error at {}\n", c.position)));
    EXPECT_TRUE(error.ends_with(fmt::format("^\n{}\n", c.message))) << error;
  }
}

TEST(Document, MalformedTextIsAnErrorAndNeverACrash) {
  for (const char* document : {"[=", "a = [}", "é = 1", "a = 1é", "[a", "a = '\xff'", "a = "}) {
    EXPECT_THAT(error_of(document), StartsWith("TOML parse error at line 1, column"));
  }
}

TEST(Document, AKeyTooDeepForTheStackIsRefusedAndOtherDotsAreNotCounted) {
  std::string key = "a";
  for (int i = 0; i < 50'000; ++i) key += ".a";
  // This string closes with four quotes, the first of them being text. A scanner that stopped at
  // three would take the fourth for a new string and miss the long key.
  for (const char* form : {"{} = 1", "[{}]", "s = '''x''''\nt = {{ {} = 1 }}"}) {
    EXPECT_TRUE(error_of(fmt::format(fmt::runtime(form), key)).ends_with("too deeply\n")) << form;
  }
  for (const char* form : {"# {}", "'{}' = 1", R"(s = "\"{}")", "s = '''it's\n{}'''"}) {
    EXPECT_TRUE(parse(fmt::format(fmt::runtime(form), key))) << form;
  }
}

// The backslash swallows the line break and the blanks after it, and must stop before the first
// byte of `é`.
TEST(Document, KeepsALetterThatFollowsAnEscapedLineBreak) {
  EXPECT_EQ(*parse("a = \"\"\"x\\\n  éж\"\"\"").value().find("a"), Value{"xéж"});
}

}  // namespace
}  // namespace kiv::toml
