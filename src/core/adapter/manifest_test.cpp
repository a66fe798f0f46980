/*
 * Checks the manifest's TOML form, its rules and a few helpers of its tables, by feeding in short
 * texts and comparing results or whole error messages. Many cases give only the lines after a
 * minimal [adapter] table, which manifest_text supplies. Reading, validating and checking
 * templates are tested as separate stages, so a case for a later stage must first pass the earlier
 * ones. Several inputs break two rules at once, to fix which is reported. The wording and the
 * order of checks are therefore both under test, and changing either means changing the rows here.
 */
#include "core/adapter/manifest.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "base/toml/toml.h"
#include "core/adapter/testing/manifests.h"
#include "core/adapter/version_floor.h"

namespace kiv::adapter {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;
using ::testing::ElementsAre;
using testing::full_manifest;
using testing::manifest_text;

// The text lands directly after the [adapter] keys, so lines before the first header belong to
// that table, as in `kind = 'shell'`. It must parse and validate, so use from_toml_str for texts
// that should fail.
Manifest load(std::string_view rest) { return must(Manifest::from_toml_str(manifest_text(rest))); }

// Success gives an empty string, so one comparison covers both outcomes and a mismatch prints the
// message. It takes any of the result types, with a value or without.
std::string verdict(const auto& result) { return result ? "" : result.error().text; }

TEST(Manifest, EveryKeyIsReadWrittenBackAndReadAgain) {
  const Manifest manifest = must(Manifest::from_toml_str(full_manifest));
  const toml::Value written = manifest.to_value();

  // Holds only while full_manifest states the defaulted keys and no omittable key at its default.
  // A field added to a shape may need a line in that text.
  EXPECT_EQ(toml::parse(full_manifest), written) << toml::write(written);
  // The value is read back directly first and then by way of text, so that a failure shows whether
  // the shapes or the writer lost something.
  EXPECT_EQ(Manifest::from_value(written), manifest);
  EXPECT_EQ(Manifest::from_toml_str(toml::write(written)), manifest);
  EXPECT_THAT(Manifest::unknown_keys(full_manifest), ElementsAre());
  EXPECT_EQ(verdict(manifest.validate_templates()), "");
}

// The input sets many keys to their defaults. Those that are omittable vanish, among them the
// empty [hooks] and [session], transport, over_cap, and the drive and tunnel tables. The defaulted
// ones appear even where the input left them out, such as `stop_grace_ms = 30000`. An empty
// [inject] stays, since being present is what it says.
TEST(Manifest, WritingBackStatesSomeDefaultsAndDropsTheOthers) {
  const Manifest manifest = load(R"(kind = "shell"
    host_binaries = []
    unknown = 1
    [hooks]
    [session]
    [inject]
    [io]
    [service]
    command = "s"
    start = "boot"
    [update]
    avenue = "gh_release"
    repo = "r"
    transport = "auto"
    [shell]
    spawn = ""
    require_approval = "none"
    over_cap = "reject"
    drive.types = []
    tunnel.enable = false)");
  EXPECT_EQ(manifest.to_value(), must(toml::parse(manifest_text(R"(kind = "shell"
    [inject]
    [io]
    compliance = false
    [service]
    command = "s"
    start = "boot"
    stop_grace_ms = 30000
    [update]
    avenue = "gh_release"
    repo = "r"
    self_verifies = false
    [shell]
    spawn = ""
    ephemeral = false
    persistent = false
    can_shutdown = false)"))));
}

// Values go by position: in `["s", "bind", 5, "surplus"]` they are command, start and
// stop_grace_ms, and the surplus one is ignored. This is what breaks if a shape's fields are
// reordered.
TEST(Manifest, TablesMayBeWrittenAsArrays) {
  EXPECT_EQ(must(Manifest::from_toml_str(R"(adapter = ["demo", "harness", "1.0", "0.1"]
                                            hints = [[["k"], "t"]]
                                            service = ["s", "bind", 5, "surplus"])")),
            load("[[hints]]\nkeywords = ['k']\ntext = 't'\n"
                 "[service]\ncommand = 's'\nstart = 'bind'\nstop_grace_ms = 5"));
}

TEST(Manifest, AParseErrorQuotesTheFirstFaultInTheText) {
  // In `['demo']` the kind at index 1 may be missing, but the version at index 2 may not. That is
  // why the error says length 2 for an array of one, and its "9 elements" is the number of fields
  // in the Adapter shape.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"",
       "line 1, column 1\n"
       "  |\n"
       "1 | \n"
       "  | ^\n"
       "missing field `adapter`\n"},
      {"hooks = 3",
       "line 1, column 9\n"
       "  |\n"
       "1 | hooks = 3\n"
       "  |         ^\n"
       "invalid type: integer `3`, expected a map\n"},
      {manifest_text("[service]\ncommand = 's'\n[hooks.Stop]\nfires = 1"),
       "line 5, column 1\n"
       "  |\n"
       "5 | [service]\n"
       "  | ^^^^^^^^^\n"
       "missing field `start`\n"},
      {manifest_text("\n\n\n\n\n\n[shell]\nrequire_approval = 'Always'"),
       "line 12, column 20\n"
       "   |\n"
       "12 | require_approval = 'Always'\n"
       "   |                    ^^^^^^^^\n"
       "unknown variant `Always`, expected one of `none`, `remembered`, `always`\n"},
      {manifest_text("[inject]\nidle = 'hook'"),
       "line 6, column 8\n"
       "  |\n"
       "6 | idle = 'hook'\n"
       "  |        ^^^^^^\n"
       "invalid type: string \"hook\", expected a sequence\n"},
      {manifest_text("[io.now_signal]\nmax_lines = -1"),
       "line 6, column 13\n"
       "  |\n"
       "6 | max_lines = -1\n"
       "  |             ^^\n"
       "invalid value: integer `-1`, expected usize\n"},
      {"adapter = ['demo']",
       "line 1, column 11\n"
       "  |\n"
       "1 | adapter = ['demo']\n"
       "  |           ^^^^^^^^\n"
       "invalid length 2, expected struct Adapter with 9 elements\n"},
      {manifest_text("name = 'again'"),
       "line 5, column 1\n"
       "  |\n"
       "5 | name = 'again'\n"
       "  | ^^^^\n"
       "duplicate key `name` in table `adapter`\n"},
  };
  for (const auto& c : cases) {
    const auto manifest = Manifest::from_toml_str(c.text);
    EXPECT_THAT(manifest, FailsWith(ManifestErrorKind::parse));
    // Compares the whole message, with its line, margin and carets, so that a wrong position fails
    // as surely as a wrong reason.
    EXPECT_EQ(verdict(manifest),
              fmt::format("manifest parse error: TOML parse error at {}", c.error));
  }
}

TEST(Manifest, AValueIsReadWithoutValidationAndItsErrorsNameTheKeyPath) {
  const auto read = [](std::string_view rest) {
    return verdict(Manifest::from_value(must(toml::parse(manifest_text(rest)))));
  };
  // A shell without its [shell] table breaks a rule of validate(), so an empty verdict proves that
  // the rule was not applied.
  EXPECT_EQ(read("kind = 'shell'"), "");
  // The empty [service] lacks its command as well, yet the fault in the hints is the one reported.
  // The path gives no index for the element of the list.
  EXPECT_EQ(
      read("[service]\n[[hints]]\ntext = 1"),
      "manifest parse error: invalid type: integer `1`, expected a string\nin `hints.text`\n");
}

struct Rule {
  std::string text;
  std::string_view broken;  // Empty when the manifest is sound.
};

// Adds the prefix of a validation error itself, so a row that fails to parse does not pass by
// accident. The row's text is printed on a mismatch, as the rows have no names.
void expect_verdicts(std::initializer_list<Rule> rules, auto check) {
  for (const Rule& rule : rules) {
    EXPECT_EQ(verdict(check(rule.text)),
              rule.broken.empty() ? "" : fmt::format("manifest invalid: {}", rule.broken))
        << rule.text;
  }
}

// These rows write out the whole adapter table, since manifest_text would supply a sound name and
// version. The first breaks both rules and the name wins. An ideographic space (U+3000) counts as
// blank, but a zero-width space (U+200B) does not, and an empty min_kiv_core_version is accepted.
// The message quotes ' x ' untrimmed.
TEST(Manifest, NeedsANameAndAVersion) {
  expect_verdicts(
      {
          {"adapter = ['  ', 'harness', '', '']", "adapter.name must not be empty"},
          {"adapter = [' x ', 'harness', '\u3000', '']",
           "adapter ' x ': version must not be empty"},
          {"adapter = ['x', 'harness', '\u200b', '']", ""},
      },
      Manifest::from_toml_str);
}

// Rows that break two rules fix the order of the checks: 'DOCS' is refused before the missing
// [shell] is noticed, and a blank service command before the tunnel's label. Among the entries of
// a map the order is that of the names, not of the text, so `a` is reported before `b`, and BAR
// before FOO. Some rules ask only that a key is there: an empty `repo` or `locate_template`
// satisfies them. 'x/..y' passes because `..y` is not a parent component.
TEST(Manifest, ValidationReportsTheFirstBrokenRule) {
  // Sound by itself, and it ends inside [shell], so keys added after it, such as
  // `tunnel.protocol`, belong to that table.
  const std::string shell = "kind = 'shell'\n[shell]\nspawn = ''\n";
  const std::string translation = "[message-idle-translation-binary]\n";
  const char* unsafe_alias = "adapter.web_short_path must be a safe, non-reserved served name";
  expect_verdicts(
      {
          {"kind = 'shell'\nweb_short_path = 'DOCS'", unsafe_alias},
          {"web_short_path = '..'", unsafe_alias},
          {"web_short_path = 'x/y'", unsafe_alias},
          {"web_short_path = \"x\\u0085\"", unsafe_alias},
          {"docs_dir = ' '",
           "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir must name a directory"},
          {"docs_dir = '/../x'",
           "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir is adapter-relative and must not be "
           "absolute"},
          {"docs_dir = 'x/../y'",
           "MANIFEST_DOCS_DIR_OUTSIDE:demo: adapter.docs_dir must not contain a parent-directory "
           "component (it leaves the adapter directory)"},
          {"docs_dir = 'x/..y'", ""},
          {"kind = 'shell'", "shell adapter 'demo' is missing its [shell] section"},
          {"[shell]\nspawn = ''",
           "harness adapter 'demo' must not declare a [shell] section (set kind = \"shell\")"},
          {shell + "tunnel.protocol = ''\n[service]\ncommand = ' '\nstart = 'boot'",
           "adapter 'demo': [service].command must not be empty — a declared service means "
           "kiv-core owns and supervises a process"},
          {"[service]\ncommand = 's'\nstart = 'boot'\nstop_grace_ms = 0",
           "adapter 'demo': [service].stop_grace_ms must be > 0 — quiesce is cooperative exit "
           "within a grace deadline, and a zero grace leaves no window to exit in"},
          {shell + "tunnel.protocol = ''",
           "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an "
           "enabled tunnel's opaque wire"},
          {shell + "capabilities = { b.class_key = 'x', a.class_key = '' }",
           "[shell.capabilities.a]: `class_key` needs a gated `require_approval` "
           "(remembered|always) — a class key only scopes a grant"},
          {"[history]\nstrategy = 'fetcher'",
           "[history] strategy = \"fetcher\" requires `fetcher`"},
          {"[history]\nstrategy = 'locate_normalize'\nlocate_template = ''",
           "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
           "`normalize_command`"},
          {"[digest]\nextractor = ' '", "[digest] requires a non-empty `extractor` command"},
          {"[digest]\nextractor = 'e'\n[history]\nstrategy = 'native'",
           "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] "
           "`locate_template` to read from (use strategy = \"fetcher\" if the extractor locates "
           "itself; a log-less adapter pushes via `api digest-entry` and declares no [digest])"},
          {"[digest]\nextractor = 'e'\n[history]\nstrategy = 'native'\nlocate_template = ''", ""},
          {"[digest]\nextractor = 'e'\nsource = ''\nwindow_turns = 0",
           "[digest] `window_turns` must be greater than 0"},
          {translation + "command = ''\npath = 'p'",
           "[message-idle-translation-binary] declare exactly one of `command` or `path` (both "
           "set; `path` is deprecated — prefer `command`)"},
          {translation + "command = ' '",
           "[message-idle-translation-binary] `command` must be non-empty"},
          {translation + "path = ''",
           "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
           "for no translation binary)"},
          {translation, ""},
          {"[env]\nFOO = ['inject']\nBAR = ['inject']\nA = ['inject', '']\nB = ['read']",
           "[env.BAR] direction = \"inject\" requires a `value`"},
          {"[update]\navenue = 'delegated'", "[update] avenue = \"delegated\" requires `command`"},
          {"[update]\navenue = 'file_pull'", "[update] avenue = \"file_pull\" requires `repo`"},
          {"[update]\navenue = 'file_pull'\nrepo = ''",
           "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
          {"[update]\navenue = 'gh_release'",
           "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
           "ship updates)"},
          {"[update]\navenue = 'delegated'\ncommand = ''\npost.command = ' '",
           "[update.post] `command` must be non-empty (omit the table for no post-step)"},
      },
      [](std::string_view rest) { return Manifest::from_toml_str(manifest_text(rest)); });
}

// Each row must load without error before its templates are checked, so its only fault is in a
// placeholder or a stripped variable. In the first row `self` is reported although `notif` is
// written above it. In '{nope}/{x' the missing brace is reported rather than the unknown key.
// `{perch_dir}` can be filled for a spawn but not for a waker, so the same key passes in one and
// fails in the other.
TEST(Manifest, TemplatesMayUseOnlyKeysThatCanBeFilled) {
  expect_verdicts(
      {
          {"[session]\nnotif = ['{nope}']\nself = ['run {notif_body}']",
           "[session.self] command: `{notif_body}` is not a substitution key kiv-core can fill for "
           "this role — retired or misspelled? (`adapter add`/`update` refuses it before "
           "registering)"},
          {"[session]\nresume = ['run', '{nope}/{x']",
           "[session.resume] cwd: unterminated `{` — every placeholder needs a closing `}`"},
          {"[session.notif]\ncommand = ''\nkeys = ['notif_id', 'ID']",
           "[session.notif] keys: declared `{ID}` is not a substitution key kiv-core can fill for "
           "this role"},
          {"[session.signoff]\ncommand = ''\nenv_remove = ['OTHER', 'X']\n[env]\nX = ['read']",
           "[session.signoff] env_remove strips `X`, but [env.X] is direction = \"read\" (captured "
           "+ threaded onto the spawn env) — a var cannot be both stripped and threaded"},
          {"[env]\nX = ['read', '{id}{']",
           "[env.X] value: unterminated `{` — every placeholder needs a closing `}`"},
          {"[env]\nX = ['inject', '{notif_id}']",
           "[env.X] value: `{notif_id}` is not a substitution key kiv-core can fill (retired or "
           "misspelled?)"},
          {"kind = 'shell'\n[shell]\nspawn = 'loop'\nwake_command = 'watch {id} {link_token}'", ""},
          {"kind = 'shell'\n[shell]\nspawn = 'loop'\nwake_command = '{adapter_dir}/watch "
           "{perch_dir}'",
           "[shell] wake_command: `{perch_dir}` is not a substitution key kiv-core can fill for a "
           "waker (it can fill {id}, {adapter_name}, {adapter_dir} and {link_token}, a value no "
           "link holds)"},
          {"kind = 'shell'\n[shell]\nspawn = 'loop'\nwake_command = 'watch {id'",
           "[shell] wake_command: unterminated `{` — every placeholder needs a closing `}`"},
          {"kind = 'shell'\n[shell]\nspawn = '{adapter_dir}/loop {id} {perch_dir} {link_token}'",
           ""},
          {"kind = 'shell'\n[shell]\nspawn = '{adpter_dir}/loop'",
           "[shell] spawn: `{adpter_dir}` is not a substitution key kiv-core can fill for a shell "
           "(it can fill {id}, {adapter_name}, {perch_dir}, {adapter_dir} and {link_token})"},
          {"kind = 'shell'\n[shell]\nspawn = 'loop {id'",
           "[shell] spawn: unterminated `{` — every placeholder needs a closing `}`"},
      },
      [](std::string_view rest) { return load(rest).validate_templates(); });
}

// `{old}` appears in the command and again in the keys, and is warned of twice. The command and
// the cwd both have an open brace, but that warning comes once, after the others. `{id}` can be
// filled and draws none.
TEST(Manifest, TheRetiredRoleOnlyDrawsWarnings) {
  const Manifest manifest =
      load("[session.psyche_init]\ncommand = '{id} {old} {'\ncwd = '{'\nkeys = ['old']");
  const std::string dead_key =
      "MANIFEST_DEAD_KEY:demo: [session.psyche_init] references `{old}`, not a fillable key — this "
      "role is retired (never spawned); remove the dead reference\n";

  ::testing::internal::CaptureStderr();
  // The capture must already be running here, and reading it below ends it. The call succeeds in
  // spite of the warnings, so a dead role cannot block a registration.
  EXPECT_TRUE(manifest.validate_templates());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            dead_key + dead_key +
                "MANIFEST_DEAD_KEY:demo: [session.psyche_init] has an unterminated `{` — this role "
                "is retired (never spawned); fix or remove the template\n");
}

TEST(Manifest, UnknownKeysAreListedDepthFirstInByteOrder) {
  // The first two keys go before manifest_text, as anything after it would fall into the [adapter]
  // table. `start` has a value of the wrong type on purpose: it is still a known key and is not
  // listed.
  const std::string text = "zeta = 1\n'a.b' = { c = 1 }\n" + manifest_text(R"(colour = "red"
    [[foo]]
    [[hints]]
    foo = 1
    [[hints]]
    foo = 2
    [hooks.Stop]
    timeout = 1
    [service]
    start = { boot = {} }
    extra.x = 1
    [shell.capabilities]
    attach.x = 1
    positional = [{ x = 1 }]
    [profiles.fast]
    anything.at = "all"
    [strings]
    anything.at = "all")");
  // An unknown table is listed once, without the keys inside it, so `extra.x` gives only
  // "[service.extra]". Elements of a list carry no index, hence "[hints].foo" twice. Nothing from
  // the profiles, the strings or the capability written as an array is listed. "a.b" comes before
  // "adapter" because a dot sorts before `d`.
  EXPECT_THAT(Manifest::unknown_keys(text),
              ElementsAre("[a.b]", "[adapter].colour", "foo", "[hints].foo", "[hints].foo",
                          "[hooks.Stop].timeout", "[service.extra]",
                          "[shell.capabilities.attach].x", "zeta"));
  EXPECT_THAT(Manifest::unknown_keys("[unclosed"), ElementsAre());
}

TEST(Hint, TheFirstKeywordOfTheListThatMatchesWins) {
  // "un" stands earlier in the text, but "ÉTÉ" is earlier in the list, so the list's order
  // decides. Case is ignored beyond ASCII too, and the keyword comes back as the author spelled
  // it. Without `regex` the dot in "a.c" is a plain dot, and "abc" does not match.
  const Hint literal{.keywords = {"a.c", "ÉTÉ", "un"}};
  EXPECT_EQ(literal.matched_keyword("un été, abc"), "ÉTÉ");
  EXPECT_EQ(literal.matched_keyword("abc"), std::nullopt);

  // "(" is not a valid pattern and is passed over, even though the text contains that character.
  // Patterns respect case, so "A.C" misses "abc" until `(?i)` is added.
  const Hint patterns{.keywords = {"(", "A.C", "(?i)A.C"}, .regex = true};
  EXPECT_EQ(patterns.matched_keyword("( abc"), "(?i)A.C");
}

// The activity list names only pty, so a hook is refused while the agent is active. The idle list
// is empty, which sets no limit rather than forbidding every method.
TEST(Inject, AHookDeliversUnlessTheListOfItsStateLeavesItOut) {
  const Inject inject{.activity = {InjectMethod::pty}};
  EXPECT_FALSE(inject.accepts_hook(/*is_idle=*/false));
  EXPECT_TRUE(inject.accepts_hook(/*is_idle=*/true));
}

// No role and a role without a budget both give 90 seconds. A declared 0 is kept and not taken for
// unset, and the largest 64-bit number is cut to 300 seconds without overflowing on the way.
TEST(InvocationBudget, HasADefaultAndACeiling) {
  const auto budget_of = [](std::optional<std::uint64_t> declared) {
    const SessionRole role{.invocation_budget_secs = declared};
    return invocation_budget(&role);
  };
  EXPECT_EQ(invocation_budget(nullptr), 90s);
  EXPECT_EQ(budget_of(std::nullopt), 90s);
  EXPECT_EQ(budget_of(0), 0s);
  EXPECT_EQ(budget_of(UINT64_MAX), 300s);
}

TEST(VersionFloor, ComparesNumbersAndTakesAnythingElseForZero) {
  // Floors that 0.70.0 meets. Missing parts count as zero, and 8 is less than 70 because parts
  // compare as numbers, not as text. "1-rc1", "v1" and "-1" are not numbers and become zero, as
  // does 2^64, which does not fit in 64 bits.
  for (const char* floor : {"0.70.0", "0.70", "0.70.0.0", "", "0.8.0", "0.70.1-rc1", "v1.0.0", "-1",
                            "18446744073709551616"}) {
    EXPECT_TRUE(version_meets_floor("0.70.0", floor)) << floor;
  }
  // Floors that 0.70.0 misses. "+1" is read as 1, a fifth part still counts, and "0.71.0-rc1" is
  // decided at 71 before its odd last part matters. Spaces around a part are trimmed, the no-break
  // space included, so the last floor is 0.71.
  for (const char* floor : {"0.71", "+1", "0.70.0.0.1", "0.71.0-rc1", " 0 .\u00a071 "}) {
    EXPECT_FALSE(version_meets_floor("0.70.0", floor)) << floor;
  }
}

}  // namespace
}  // namespace kiv::adapter
