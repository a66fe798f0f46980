/*
 * Checks how a record and an enumeration are read and written through their `shape_of` functions.
 * Most documents go down two paths: `read`, which has the text and quotes it under an error, and
 * `from_value`, which sees a parsed tree alone and names the key path. `Job` has each of the four
 * kinds of field and is held in a map, so that faults have a key to be reported at. The two paths
 * must agree in result and wording, apart from the differences that have a test of their own.
 */
#include "base/toml/shape.h"

#include <gmock/gmock.h>

namespace kiv::toml {
namespace {

enum class Start { boot, bind };

// The initialisers carry meaning here: `start`, `quiet` and `args` are left out of the output
// while they equal those of a fresh Job, but `retries` is written even at 3.
struct Job {
  std::string command;
  std::uint32_t retries = 3;
  Start start = Start::bind;
  std::optional<bool> quiet;
  std::vector<std::string> args;

  bool operator==(const Job&) const = default;
};

const Names<Start>& shape_of(For<Start>) {
  static const Names<Start> names{{Start::boot, "boot"}, {Start::bind, "bind"}};
  return names;
}

// The order of this list is also the order of output and of the array form, so `['run',
// 4294967295, 'boot']` fills command, retries and start.
const Shape<Job>& shape_of(For<Job>) {
  // clang-format off
  static const Shape<Job> shape{"Job", {
      required("command", &Job::command),
      defaulted("retries", &Job::retries),
      omittable("start", &Job::start),
      optional("quiet", &Job::quiet),
      omittable("args", &Job::args),
  }};
  // clang-format on
  return shape;
}

using Jobs = Map<Job>;

// The line under the carets.
std::string message_from_text(std::string_view document) {
  const auto jobs = read<Jobs>(document);
  if (jobs) return "read";
  const std::string& error = jobs.error().text;
  // Skips the quoted line and its carets by the first caret that ends a line; the last character,
  // a newline, is dropped too. A test document must therefore have no line that ends in a caret.
  const std::size_t begin = error.find("^\n") + 2;
  return error.substr(begin, error.size() - begin - 1);
}

std::string error_from_value(std::string_view document) {
  // The document has to be valid TOML, as only the step from tree to object is under test.
  const auto jobs = from_value<Jobs>(parse(document).value());
  return jobs ? "read" : jobs.error().text;
}

TEST(Shape, WritesFieldsInTheirOrderAndLeavesOutWhatItMay) {
  EXPECT_EQ(write(Job{"run"}), "command = \"run\"\nretries = 3\n");
  // `boot` is the enumeration's zero, yet it is written, because the comparison is with the
  // initialiser `bind`. `quiet` holds false, which differs from holding nothing, so it is written
  // as well.
  EXPECT_EQ(write(Job{"", 0, Start::boot, false, {"x"}}),
            "command = \"\"\nretries = 0\nstart = \"boot\"\nquiet = false\nargs = [\"x\"]\n");
}

TEST(Shape, ReadsEveryFormOfARecordFromTextAndFromAValue) {
  // 4294967295 is 2^32 - 1, the largest value that `retries` can hold.
  const Jobs expected{{"j", {.command = "run", .retries = 4294967295, .start = Start::boot}}};
  // In turn: a section with its keys out of order and an unknown one, an inline table, dotted
  // keys, and an array. A variant may be a string or a table with the variant as its one key and
  // an empty array or table below it. The array stops after three values, and the fields left over
  // keep their initialisers.
  for (const char* document : {
           "[j]\nstart = 'boot'\nretries = 4294967295\nlater = { x = [1] }\ncommand = 'run'",
           "j = { command = 'run', retries = 4294967295, start = { boot = [] } }",
           "j.command = 'run'\nj.retries = 4294967295\n[j.start.boot]",
           "j = ['run', 4294967295, 'boot']",
       }) {
    EXPECT_EQ(read<Jobs>(document), expected) << document;
    EXPECT_EQ(from_value<Jobs>(parse(document).value()), expected) << document;
  }
}

// The path ends at the value that was being read, not at the deepest key: a missing field is
// reported at its record `j`, a bad element at `j.args`, and anything wrong below a variant at
// `j.start`.
TEST(Shape, RefusesInTheSameWordsFromTextAndFromAValue) {
  const struct {
    const char *document, *message, *path;
  } cases[] = {
      {"[j]", "missing field `command`", "j"},
      {"j = true", "invalid type: boolean `true`, expected struct Job", "j"},
      {"j = []", "invalid length 0, expected struct Job with 5 elements", "j"},
      {"j = [[]]", "invalid type: sequence, expected a string", "j"},
      {"j.quiet = \"a\\\"\\n\"", R"(invalid type: string "a\"\n", expected a boolean)", "j.quiet"},
      {"j.retries = 1e20", "invalid type: floating point `100000000000000000000.0`, expected u32",
       "j.retries"},
      {"j.retries = -1", "invalid value: integer `-1`, expected u32", "j.retries"},
      {"j.retries = 4294967296", "invalid value: integer `4294967296`, expected u32", "j.retries"},
      {"j.args = {}", "invalid type: map, expected a sequence", "j.args"},
      {"j.args = ['a', 1]", "invalid type: integer `1`, expected a string", "j.args"},
      {"j.start = 'Boot'", "unknown variant `Boot`, expected `boot` or `bind`", "j.start"},
      {"j.start.x = {}", "unknown variant `x`, expected `boot` or `bind`", "j.start"},
      {"j.start = {}", "wanted exactly 1 element, found 0 elements", "j.start"},
      {"j.start = { boot = {}, bind = {} }", "wanted exactly 1 element, more than 1 element",
       "j.start"},
      {"j.start.boot = 1", "expected table, found integer", "j.start"},
      {"j.start.boot = [1]", "expected empty array", "j.start"},
      {"j.start.boot.x = 1", "expected empty table", "j.start"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_from_text(c.document), c.message);
    EXPECT_EQ(error_from_value(c.document), fmt::format("{}\nin `{}`\n", c.message, c.path));
  }
}

TEST(Shape, WhereTextAndValueDiffer) {
  // Text is visited in written order, so `z` fails first, while a tree is visited in byte order
  // and fails at `a`. A date-time read from text acts as a map, which is why a Job made from one
  // lacks its `command`; from a tree it acts as a string.
  const struct {
    const char *document, *from_text, *from_value;
  } cases[] = {
      {"j.start = 1", "wanted string or table",
       "invalid type: unit variant, expected string only\nin `j.start`\n"},
      {"j = ['run', 1, 'boot', true, [], 'more']", "read",
       "invalid length 6, expected fewer elements in array\nin `j`\n"},
      {"j.command = 1979-05-27", "invalid type: map, expected a string", "read"},
      {"j = 1979-05-27", "missing field `command`",
       "invalid type: string \"1979-05-27\", expected struct Job\nin `j`\n"},
      {"z = 1\na = 2", "invalid type: integer `1`, expected struct Job",
       "invalid type: integer `2`, expected struct Job\nin `a`\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_from_text(c.document), c.from_text);
    EXPECT_EQ(error_from_value(c.document), c.from_value);
  }

  // Read from text into a Value, a date-time stays one; `from_value` turns it into a string, even
  // inside an array. Spans play no part, since Values compare by data alone.
  const Value kept = read<Value>("a = [1979-05-27]").value();
  EXPECT_EQ(*kept.find("a"), Value{Array{Value{DateTime{"1979-05-27"}}}});
  EXPECT_EQ(from_value<Value>(kept), parse("a = ['1979-05-27']"));
}

TEST(Shape, CaretsMarkTheFaultyValueOrWhatStandsForItsTable) {
  // The quoted bracket in `[ 'j]' ]` does not end the header, so all 8 characters are marked. A
  // table that is only implied by a longer key is marked at its own key, until a header of its own
  // appears. `'éé' = ` is 7 characters but 9 bytes, and the carets are indented by 7. A value over
  // several lines is marked on its first line only.
  const struct {
    const char *document, *excerpt;
  } cases[] = {
      {"[ 'j]' ] # remark\nquiet = true", "1 | [ 'j]' ] # remark\n  | ^^^^^^^^\n"},
      {"[job.start.boot]", "1 | [job.start.boot]\n  |  ^^^\n"},
      {"[job.start.boot]\n[job]", "2 | [job]\n  | ^^^^^\n"},
      {"job.quiet = true", "1 | job.quiet = true\n  | ^^^\n"},
      {"j = { quiet = true } # remark",
       "1 | j = { quiet = true } # remark\n  |     ^^^^^^^^^^^^^^^^\n"},
      {"'éé' = 12\r\n", "1 | 'éé' = 12\n  |        ^^\n"},
      {"j.quiet = [\n  1,\n]", "1 | j.quiet = [\n  |           ^\n"},
      {"[[j.args]] # remark\nx = 1", "1 | [[j.args]] # remark\n  | ^^^^^^^^^^\n"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(read<Jobs>(c.document).error().text, ::testing::HasSubstr(c.excerpt));
  }
}

}  // namespace
}  // namespace kiv::toml
