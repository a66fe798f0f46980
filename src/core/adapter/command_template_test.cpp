#include "core/adapter/command_template.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "core/adapter/program.h"
#include "core/adapter/template_keys.h"

namespace kiv::adapter {
namespace {

using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::TempDir;
using Words = std::vector<std::string>;

TEST(Template, OnlyWhiteSpaceAndDoubleQuotesShapeTheWords) {
  const struct {
    const char* source;
    Words words;
  } cases[] = {
      {"  a\u3000\tb ", {"a", "b"}},    {"   ", {}},
      {R"("" a"b c"d)", {"", "ab cd"}}, {R"(a\ 'b c')", {"a\\", "'b", "c'"}},
      {R"(a "b  c )", {"a", "b  c "}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.source), c.words) << c.source;
}

TEST(Template, AValueStaysInItsWordAndIsNotFilledAgain) {
  const KeyMap keys{{"id", "a \"b\" {node}"}, {"node", ""}};
  EXPECT_EQ(must(fill_template_tokens("run --as={id}} {node}", keys)),
            (Words{"run", "--as=a \"b\" {node}}", ""}));
}

TEST(Template, AMissingKeyIsReportedWithTheWholeCommand) {
  const struct {
    const char *source, *key;
  } cases[] = {
      {"tool {id} {missing}", "missing"},
      {"tool {{id}}", "{id"},
      {"tool {}", ""},
      {"tool {ébcdefghijklmnopqrstu", "ébcdefghijklmnop"},
  };
  for (const auto& c : cases) {
    const RuntimeError expected{
        RuntimeErrorKind::missing_key,
        fmt::format("no value for substitution key {{{}}} in command: {}", c.key, c.source)};
    EXPECT_EQ(fill_template(c.source, {{"id", "x"}}).error(), expected);
    EXPECT_EQ(fill_template_tokens(c.source, {{"id", "x"}}).error(), expected);
  }
}

TEST(Template, StaticSubstitutionLeavesWhatItCannotFill) {
  EXPECT_EQ(subst_adapter_static("{adapter_dir}/x {adapter_name} {id} {node} {node",
                                 {.adapter_dir = "/{node}", .node = "host"}),
            "/{node}/x {adapter_name} {id} host {node");
}

TEST(TemplateKeys, TheCallerWinsOverTheEnvironmentAndThatOverTheFallback) {
  const ScopedEnv home("HOME", "/home/u/"), set("SET", "~/set"), empty("EMPTY", ""),
      garbled("GARBLED", "\xff"), unset("UNSET", std::nullopt), injected("INJECTED", "x");
  const EnvVar with_fallback{EnvDirection::read, "~"};
  const Manifest manifest{.env = {{"SET", with_fallback},
                                  {"EMPTY", with_fallback},
                                  {"GARBLED", with_fallback},
                                  {"GIVEN", with_fallback},
                                  {"UNSET", {EnvDirection::read}},
                                  {"INJECTED", {EnvDirection::inject, "y"}}}};

  const KeyMap captured = capture_read_env(manifest);
  EXPECT_EQ(captured, (KeyMap{{"EMPTY", ""}, {"SET", "~/set"}}));

  KeyMap keys{{"GIVEN", "mine"}, {"adapter_name", "mine"}};
  inject_read_env_keys(keys, manifest, captured);
  inject_adapter_keys(keys, "/dir", "demo");
  EXPECT_EQ(keys, (KeyMap{{"EMPTY", ""},
                          {"GARBLED", "/home/u/"},
                          {"GIVEN", "mine"},
                          {"SET", "/home/u/set"},
                          {"adapter_dir", "/dir"},
                          {"adapter_name", "mine"}}));
}

TEST(TemplateKeys, ATildeStaysWhenItNamesAUserOrThereIsNoHome) {
  EXPECT_EQ(expand_tilde("~user/x"), "~user/x");
  const ScopedEnv home("HOME", "");
  EXPECT_EQ(expand_tilde("~/x"), "~/x");
}

TEST(TranslationProgram, IsTakenFromTheAdapterDirectoryWhenItIsThere) {
  const TempDir dir;
  const std::string shipped = dir.write("bin/my tool", "");
  const auto argv = [&](const IdleTranslationBinary& binary) {
    return resolve_translation_argv(binary, dir.path(), "demo");
  };
  EXPECT_EQ(argv({.command = "\"bin/my tool\" {adapter_name} {node}"}),
            (Words{shipped, "demo", "{node}"}));
  EXPECT_EQ(argv({.path = "bin/my tool"}), Words{shipped});
  EXPECT_EQ(argv({.command = "bin"}), Words{"bin"});
  EXPECT_EQ(argv({}), std::nullopt);
  EXPECT_EQ(resolve_translation_argv({.command = "{adapter_name}"}, {}, " "), std::nullopt);
}

TEST(TranslationProgram, ASpaceOrAQuoteInTheDirectoryDoesNotChangeTheWords) {
  EXPECT_EQ(resolve_translation_argv({.command = "{adapter_dir}/tr --in={adapter_dir} x"},
                                     "/my \"dir", "demo"),
            (Words{"/my \"dir/tr", "--in=/my \"dir", "x"}));
}

}  // namespace
}  // namespace kiv::adapter
