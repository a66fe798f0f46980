#include "core/adapter/adapter_strings.h"

#include "base/os/testing/forked.h"
#include "base/toml/document.h"
#include "core/adapter/local_profiles.h"
#include "core/adapter/testing/install.h"

namespace kiv::adapter {
namespace {

using home::testing::TestHome;
using os::testing::must;
using ::testing::HasSubstr;
using testing::install;

toml::Value value_of(const std::string& toml) {
  return *must(toml::parse("v = " + toml)).find("v");
}

TEST(Strings, AreReadThroughTheProfileAndFilled) {
  const TestHome home;
  home.dir.write("sources/demo/strings/a.md", "shipped for {adapter_name}");
  home.dir.write("sources/demo/strings/b.md", "fast");
  install(home, "demo", R"(
    [strings]
    deep = { list = ["{adapter_dir} {node} {id}", 1] }
    text.file = "./a.md"
    plain = { file = "a.md", more = true }
    [profiles.fast]
    strings.text.file = "b.md"
  )");
  home.dir.write("sources/demo/strings/a.md", "edited since");
  home.dir.write("adapters/demo/profiles/b.md", "local");
  home.dir.write("adapters/demo/profiles/empty.toml", "");
  home.dir.write("adapters/demo/profiles/mine.toml", "strings.text.file = 'b.md'");
  home.dir.write("adapters/demo/profiles/fast.toml", "strings.text.file = 'b.md'");

  const struct {
    const char *option, *key;
    std::string value;
  } cases[] = {
      {"demo", "deep",
       fmt::format("{{ list = ['{} {} {{id}}', 1] }}", home / "sources/demo", *os::host_name())},
      {"demo", "plain", "{ file = 'a.md', more = true }"},
      {"demo", "text", "'shipped for demo'"},
      {"demo:empty", "text", "'shipped for demo'"},
      {"demo:mine", "text", "'local'"},
      {"demo:fast", "text", "'fast'"},
  };
  for (const auto& [option, key, value] : cases) {
    EXPECT_EQ(must(get_string(home, option, key)), value_of(value)) << option << ' ' << key;
  }
  for (const char* key : {"", "nope", "deep.", "deep..list", "deep.list.0"}) {
    EXPECT_EQ(must(get_string(home, "demo", key)), std::nullopt) << key;
  }
}

TEST(Strings, AnUnusableFileIsReportedAndReadsAsUnset) {
  const TestHome home;
  install(home, "demo");
  const struct {
    const char *pointer, *report;
  } cases[] = {
      {"../record.toml", "pointer '../record.toml' must be a relative path"},
      {"/etc/passwd", "pointer '/etc/passwd' must be a relative path"},
      {"gone", "cannot read string file /"},
  };
  for (const auto& [pointer, report] : cases) {
    must(create_local_profile(home, "demo", "p", fmt::format("strings.a.file = '{}'", pointer)));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(must(get_string(home, "demo:p", "a")), std::nullopt);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(fmt::format("STRINGS_FILE_SKIP: {}", report)));
  }
}

TEST(Strings, ARefusedSettingLeavesTheProfileAsItWas) {
  const TestHome home;
  install(home, "demo", "[profiles.fast]");
  std::string deep = "a";
  for (int i = 0; i < 100; ++i) deep += ".a";
  const struct {
    const char *overlay, *profile, *key, *refusal;
  } cases[] = {
      {"", "p", "a..b", "invalid key path 'a..b': empty segment"},
      {"", "p", deep.c_str(), "a.a': nested too deeply"},
      {"strings.a = 'x'", "p", "a.b", "key path 'a.b' traverses a non-table at 'a'"},
      {"strings = 'x'", "p", "a", "corrupt adapter record: profiles/p: [strings] not a table"},
      {"adapter.version = ''", "p", "a", "version must not be empty"},
      {"", "fast", "a", "profile 'fast' is shipped (adapter-owned)"},
      {"", "other", "a", "local profile not found: other"},
  };
  for (const auto& c : cases) {
    home.dir.write("adapters/demo/profiles/p.toml", c.overlay);
    const auto outcome = set_local_string(home, "demo", c.profile, c.key, "v");
    ASSERT_FALSE(outcome) << c.refusal;
    EXPECT_THAT(outcome.error().text, HasSubstr(c.refusal));
    EXPECT_EQ(home.dir.read("adapters/demo/profiles/p.toml"), c.overlay);
  }
}

TEST(Strings, ConcurrentSettingsAllLand) {
  const TestHome home;
  install(home, "demo");
  must(create_local_profile(home, "demo", "p", "strings.kept = 1"));
  os::testing::run_in_processes(4, [&](int writer) {
    for (int i = 0; i < 10; ++i) {
      must(set_local_string(home, "demo", "p", fmt::format("all.{}-{}", writer, i), "v"));
    }
  });
  EXPECT_EQ(must(get_string(home, "demo:p", "all")).value().as<toml::Table>()->size(), 40U);
  EXPECT_EQ(must(get_string(home, "demo:p", "kept")), value_of("1"));
}

}  // namespace
}  // namespace kiv::adapter
