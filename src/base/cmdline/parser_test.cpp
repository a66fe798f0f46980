/*
 * Parses short command lines against one sample grammar and compares the outcome with expected
 * text. The small command builders are assembled into a single root, which parse_line keeps for
 * the whole run. An accepted line is flattened by summary into the command's name and its
 * arguments, while a line that stops comes back through stop_of as a kind and a text, whether it
 * is a usage error, a help page or the version. The last test hands the same grammar, and one with
 * slips, to grammar_faults. The tables depend on the sample's names, rules and declaration order,
 * so a change there moves expectations in several tests.
 */
#include "base/cmdline/parser.h"

#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>

#include "base/cmdline/testing/grammar_faults.h"

namespace kiv::cmdline {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

int succeed(const Matches&) { return 0; }

// Stands for a reader that is not an integer type. check_with drops the number and keeps only
// success or the error, whose text ends up after the colon: "invalid value '3' for '--pairs
// <PAIRS>': that is odd".
Result<int> read_even(std::string_view text) {
  if (text.ends_with('2')) return 2;
  return fail("that is odd");
}

// The conflict is declared on --idle alone, yet "send a --deferred --idle" is refused, and the
// message uses the name --active even though its alias was typed.
Command send_command() {
  return Command("send", "Send a `message`")
      .details("The body is read from stdin.")
      .positional("target", "Who gets it")
      .flag("--idle", "Wait for idleness", {.conflicts = {"--active"}})
      .flag("--active", "", {.alias = "--deferred"})
      .option("--file", "Attach", {.value_name = "PATH", .type = as_path, .repeat = Repeat::many})
      .option("--time-to-live", "Keep so long.", {.needs = {"--file"}, .details = "Or\nless."})
      .flag("--secret", "", {.hidden = true})
      .after_help([] { return std::string("See also: ring"); })
      .runs(succeed);
}

// Has subcommands but no handler of its own, so a bare "api" shows help and "api --adapter a" is a
// usage error. Its subcommand "state" also has a positional called "state"; the two names do not
// clash.
Command api_command() {
  return Command("api", "Hooks")
      .option("--adapter")
      .subcommand(Command("state", "Set the state")
                      .positional("state", "", {.choices = {"busy", "idle"}})
                      .required_option("--pid", "", {.type = as_integer<std::uint32_t>})
                      .option("--after", "", {.type = as_integer<int, -5, 20>, .fallback = "0"})
                      .option("--pairs", "", {.type = as_read_by<read_even>})
                      .runs(succeed))
      .subcommand(Command("cmd", "Drive")
                      .positional("shell")
                      .optional_positional("op", "", {.repeat = Repeat::raw_rest})
                      .option("--owner")
                      .runs(succeed))
      .subcommand(Command("brain", "Internal").hidden().runs(succeed));
}

// Takes a positional, has subcommands and can run by itself. A word that equals a subcommand's
// name is taken as the subcommand, even after the positional: "knock alice list" runs list. "list"
// declares --for and --json again, which hides the outer ones from its own level.
Command knock_command() {
  return Command("knock", "Ask")
      .optional_positional("target")
      .option("--for")
      .subcommand(Command("list", "").option("--for").flag("--json").runs(succeed))
      .subcommand(Command("code", "")
                      .option("--subnet", "", {.repeat = Repeat::comma_list})
                      .optional_positional("node", "", {.required_unless = "--node"})
                      .option("--node")
                      .runs(succeed))
      .subcommand(
          Command("revoke", "").positional("nodes", "", {.repeat = Repeat::many}).runs(succeed))
      .runs(succeed);
}

// The root's --json is global, so it may be typed after a subcommand. It does not count as one of
// update's own arguments: "update --json apply" is accepted where "update -c apply" is refused.
Command tool() {
  return Command("tool", "A tool")
      .version("1.2.3")
      .flag("--json", "Print JSON", {.global = true})
      .sections({"User commands", "Agent commands"})
      .subcommand(Command("update", "Update")
                      .alias("upgrade")
                      .flag("--core", "Only the core", {.letter = 'c'})
                      .flag("--restart", "", {.letter = 'r'})
                      .arguments_exclude_subcommands()
                      .subcommand(Command("apply", "Apply").runs(succeed))
                      .runs(succeed))
      .subcommand(send_command().listed_under("Agent commands"))
      .subcommand(api_command().listed_under("Agent commands"))
      .subcommand(knock_command())
      .runs(succeed);
}

// Splits at spaces; '' stands for the empty word.
Result<Parsed, ParseError> parse_line(const std::string& line) {
  // Static because Parsed points into the grammar: with a local root, the command pointer would
  // dangle as soon as this function returned.
  static const Command root = tool();
  std::vector<std::string> words;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) words.push_back(word == "''" ? "" : word);
  return parse(root, words);
}

// The chosen command, then its arguments that are present: "send target=a --idle".
std::string summary(const std::string& line) {
  // A refusal gives its text instead, so a failed comparison shows why the line was not accepted.
  const auto parsed = parse_line(line);
  if (!parsed) return parsed.error().text;
  std::string text(parsed->matches.command());
  // Follows the order of declaration, not of typing: "knock code n --subnet a,b --subnet c" gives
  // "code --subnet=a|b|c node=n". Arguments of outer levels are left out, which is why "knock
  // revoke a --json b" shows only the nodes.
  for (const Argument& argument : parsed->command->grammar().arguments) {
    const auto& values = parsed->matches.texts(argument.name);
    // Tests for the presence of values, not for their content: an empty word is still one value
    // and prints as "target=". A fallback counts as well, so an untyped --after appears as
    // "--after=0".
    if (!values.empty()) {
      text += fmt::format(" {}={}", argument.name, fmt::join(values, "|"));
    } else if (parsed->matches.has(argument.name)) {
      text += fmt::format(" {}", argument.name);
    }
  }
  return text;
}

// A line that parses becomes a usage error reading "accepted", because there is no error to take
// from a success. A test that expects a stop then fails with that word in view.
ParseError stop_of(const std::string& line) {
  const auto parsed = parse_line(line);
  return parsed ? ParseError{ParseStop::usage, "accepted"} : parsed.error();
}

// Values come out as typed: "+1" stays "+1" although it was checked as a number. A lone "-" passes
// as a value, while -5 needs the "=" form since it looks like an option. Only the first "=" splits
// a word, so "--file=-y=z" holds "-y=z". 4294967295 is the largest 32-bit value. "knock lis" is no
// error, because a near miss of a subcommand can still be the target.
TEST(Parser, AcceptsWhatTheGrammarAllows) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "tool"},
      {"send a", "send target=a"},
      {"send ''", "send target="},
      {"send -", "send target=-"},
      {"send -- --idle", "send target=--idle"},
      {"send help", "send target=help"},
      {"send --deferred a --secret", "send target=a --active --secret"},
      {"send --file x a --file=-y=z --file -", "send target=a --file=x|-y=z|-"},
      {"send a --file \xff --time-to-live=", "send target=a --file=\xff --time-to-live="},
      {"api state busy --pid 4294967295", "state state=busy --pid=4294967295 --after=0"},
      {"api state idle --pid +1 --after=-5", "state state=idle --pid=+1 --after=-5"},
      {"api cmd --owner o s", "cmd shell=s --owner=o"},
      {"api cmd s go --owner o -- -h --json", "cmd shell=s op=go|--owner|o|--|-h|--json"},
      {"api brain", "brain"},
      {"knock alice --for list", "knock target=alice --for=list"},
      {"knock list", "list"},
      {"knock alice list", "list"},
      {"knock -- list", "knock target=list"},
      {"knock lis", "knock target=lis"},
      {"knock code n --subnet a,b --subnet c", "code --subnet=a|b|c node=n"},
      {"knock code --node m", "code --node=m"},
      {"knock revoke a --json b", "revoke nodes=a|b"},
      {"upgrade -rc", "update --core --restart"},
      {"update --json apply", "apply"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(summary(line), expected) << line;
}

// Each text is the beginning of the message, so an entry may stop early; the one for "zzzz" runs
// on to "Usage" to show that no tip is given. Bad values are reported ahead of missing arguments:
// "api state Busy" also lacks --pid, but the message is about 'Busy'. Several missing arguments
// are listed together. 4294967296 is one past the 32-bit maximum, and 21 one past the range of
// --after.
TEST(Parser, RefusalsNameTheArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"sen a",
       "the subcommand 'sen' wasn't recognized\n\n  tip: a similar subcommand exists: 'send'"},
      {"updaet",
       "the subcommand 'updaet' wasn't recognized\n\n  tip: a similar subcommand exists: 'update'"},
      {"zzzz", "the subcommand 'zzzz' wasn't recognized\n\nUsage"},
      {"''", "the subcommand '' wasn't recognized"},
      {"help api nope", "the subcommand 'nope' wasn't recognized"},
      {"send", "the following required argument was not provided: <TARGET>"},
      {"api state", "the following required arguments were not provided: <STATE>, --pid <PID>"},
      {"knock code", "the following required argument was not provided: [NODE]"},
      {"knock revoke", "the following required argument was not provided: <NODES>..."},
      {"api --adapter a", "a subcommand is required but one was not provided"},
      {"send a b", "unexpected argument 'b' found"},
      {"send a --idl", "unexpected argument '--idl' found"},
      {"send a -V", "unexpected argument '-V' found"},
      {"update -cx", "unexpected argument '-cx' found"},
      {"api brain --adapter a", "unexpected argument '--adapter' found"},
      {"api cmd s --x", "unexpected argument '--x' found"},
      {"send a --idle=1", "the argument '--idle' takes no value"},
      {"send a --active --deferred", "the argument '--active' cannot be used more than once"},
      {"knock --for a --for b", "the argument '--for <FOR>' cannot be used more than once"},
      {"send a --json --json", "the argument '--json' cannot be used more than once"},
      {"send a --deferred --idle", "the argument '--idle' cannot be used with '--active'"},
      {"send a --time-to-live 1",
       "the argument '--time-to-live <TIME_TO_LIVE>' cannot be used without '--file <PATH>'"},
      {"update -c apply", "the subcommand 'apply' cannot be used with '--core'"},
      {"knock --for", "a value is required for '--for <FOR>' but none was supplied"},
      {"api state --after -2", "a value is required for '--after <AFTER>'"},
      {"send a --file=", "invalid value '' for '--file <PATH>': a value is required"},
      {"send \xff", "invalid value '\uFFFD' for '<TARGET>': invalid UTF-8"},
      {"api state Busy", "invalid value 'Busy' for '<STATE>': possible values are busy, idle"},
      {"api state --pairs 3", "invalid value '3' for '--pairs <PAIRS>': that is odd"},
      {"api state --pid 4294967296", "invalid value '4294967296' for '--pid <PID>'"},
      {"api state --pid=-1", "invalid value '-1' for '--pid <PID>'"},
      {"api state --pid 0x1", "invalid value '0x1' for '--pid <PID>'"},
      {"api state --after=+-1", "invalid value '+-1' for '--after <AFTER>'"},
      {"api state --after 21",
       "invalid value '21' for '--after <AFTER>': expected a whole number from -5 to 20"},
  };
  for (const auto& [line, reason] : cases) {
    const ParseError stop = stop_of(line);
    EXPECT_EQ(stop.kind, ParseStop::usage) << line;
    EXPECT_THAT(stop.text, StartsWith("error: " + reason)) << line;
  }
  // The usage line gives the full path from the root, spells out the required option and folds the
  // rest into [OPTIONS]. The newlines at both ends pin the whole line.
  EXPECT_THAT(stop_of("api state").text,
              HasSubstr("\nUsage: tool api state [OPTIONS] --pid <PID> <STATE>\n"));
}

// A lookup goes outward to the nearest level that declares the name, and stops there even if the
// argument was not given at that level.
TEST(Parser, EachLevelKeepsItsOwnArguments) {
  const Matches state = parse_line("api --adapter x state busy --pid 010 --json")->matches;
  EXPECT_EQ(state.text("--adapter"), "x");
  // The leading zero doesn't make it octal: "010" is 10, not 8.
  EXPECT_EQ(state.integer<std::uint32_t>("--pid"), 10U);
  EXPECT_EQ(state.optional_integer<int>("--after"), 0);
  // The fallback supplies a value to read, but has() tells only whether the argument was typed.
  EXPECT_FALSE(state.has("--after"));
  EXPECT_TRUE(state.root().has("--json"));
  // An undeclared name throws instead of reading as absent, so a misspelled name in a handler
  // can't pass for a missing argument.
  EXPECT_THROW((void)state.has("--typo"), std::logic_error);

  // "a" was typed before "list" and belongs to knock, so list's own --for is empty and the value
  // is found through parent(). In the same way --json lands on list and not on the root.
  const Matches list = parse_line("knock --for a list --json")->matches;
  EXPECT_EQ(list.optional_text("--for"), std::nullopt);
  EXPECT_EQ(list.parent().text("--for"), "a");
  EXPECT_TRUE(list.has("--json"));
  EXPECT_FALSE(list.root().has("--json"));

  // One --json at each level is accepted, whereas two at the same level are refused as a repeat.
  EXPECT_TRUE(parse_line("--json send a --json")->matches.has("--json"));
}

// The root's commands are sorted by name within their section, though they are declared in another
// order. Those without a section, and the built-in help, go to the first one.
TEST(Help, GroupsAndSortsTheRootsCommands) {
  EXPECT_EQ(stop_of("--help"), (ParseError{ParseStop::help, R"(A tool

Usage: tool [OPTIONS] [COMMAND]

User commands:
  help    Print this message or the help of the given subcommand(s)
  knock   Ask
  update  Update [aliases: upgrade]

Agent commands:
  api     Hooks
  send    Send a `message`

Options:
      --json     Print JSON
  -h, --help     Print help
  -V, --version  Print version
)"}));
  EXPECT_EQ(stop_of("-V"), (ParseError{ParseStop::version, "tool 1.2.3\n"}));
}

// The long form closes the summary with a full stop and appends the details, keeping their line
// breaks and aligning them with the description column. The hidden --secret is missing from the
// page although the parser accepts it.
TEST(Help, TheLongFormAddsTheDetails) {
  EXPECT_EQ(stop_of("send --help").text, R"(Send a `message`.

The body is read from stdin.

Usage: tool send [OPTIONS] <TARGET>

Arguments:
  <TARGET>  Who gets it

Options:
      --idle                         Wait for idleness
      --active
      --file <PATH>                  Attach
      --time-to-live <TIME_TO_LIVE>  Keep so long.

                                     Or
                                     less.
      --json                         Print JSON
  -h, --help                         Print help

See also: ring
)");
  // The short form goes straight from the summary, without the added full stop, to the usage line.
  EXPECT_THAT(stop_of("send -h").text, StartsWith("Send a `message`\n\nUsage:"));
  EXPECT_THAT(
      stop_of("api state -h").text,
      AllOf(HasSubstr("<STATE>  [possible values: busy, idle]"), HasSubstr("[default: 0]")));
  // list declares its own --json without a description, and that one replaces the root's in the
  // page.
  EXPECT_THAT(stop_of("knock list -h").text, Not(HasSubstr("Print JSON")));
}

// The short and long forms differ, so the pairs also fix which is given: "help send" gives the
// long page, a bare "api" the short one.
TEST(Help, EveryWayOfAskingGivesTheSamePage) {
  const std::pair<std::string, std::string> cases[] = {
      {"help", "--help"},
      {"help send", "send --help"},
      {"help api state", "api state --help"},
      {"api help brain", "api brain --help"},
      {"help upgrade", "update --help"},
      {"api", "api -h"},
      {"--json api", "api -h"},
  };
  for (const auto& [line, same] : cases) {
    EXPECT_EQ(stop_of(line), (ParseError{ParseStop::help, stop_of(same).text})) << line;
  }
  // Below the root the commands keep their declared order, state before cmd. The hidden brain is
  // not listed, yet "api help brain" still finds its page.
  EXPECT_THAT(stop_of("api").text, AllOf(HasSubstr("Commands:\n  state  Set the state\n  cmd "),
                                         Not(HasSubstr("brain"))));
}

// The sample grammar must itself be free of faults, or the other tests would rest on a grammar
// that breaks the rules.
TEST(Grammar, SlipsAreFound) {
  EXPECT_THAT(grammar_faults(tool()), ElementsAre());
  const Command slips =
      Command("x", "").subcommand(Command("y", "").flag("--a", "", {.needs = {"b"}}).option("c"));
  // x has no handler either, but its subcommand excuses it. Faults come in a fixed order, the
  // command's own first and then those of its arguments as declared.
  EXPECT_THAT(grammar_faults(slips),
              ElementsAre("x y has no handler", "x y --a: names the undeclared b",
                          StartsWith("x y c: options and flags")));
}

}  // namespace
}  // namespace kiv::cmdline
