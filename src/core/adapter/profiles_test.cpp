#include "core/adapter/profiles.h"

#include "core/adapter/local_profiles.h"
#include "core/adapter/testing/install.h"

namespace kiv::adapter {
namespace {

using Kind = RegistryErrorKind;
using home::testing::TestHome;
using os::testing::FailsWith;
using os::testing::must;
using ::testing::ElementsAre;
using testing::install;
using ::testing::IsEmpty;

TEST(Profiles, TablesMergeAndEverythingElseIsReplaced) {
  const TestHome home;
  const Manifest base = install(home, "demo", R"(
    host_binaries = ["a", "b"]
    [session]
    self = { command = "run", cwd = "/tmp" }
    [profiles."x/y:z"]
    adapter.host_binaries = ["c"]
    session.self.command = "run --fast"
    profiles.nested = {}
  )")
                            .manifest;
  Manifest expected = base;
  expected.adapter.host_binaries = {"c"};
  expected.session.self->command = "run --fast";
  expected.profiles.clear();

  EXPECT_EQ(must(resolve_option(home, "demo")).manifest, base);
  EXPECT_EQ(must(resolve_option(home, "demo:x/y:z")).manifest, expected);
}

TEST(Profiles, MayOnlyTightenConsent) {
  const TestHome home;
  install(home, "demo", R"(
    kind = "shell"
    [shell]
    spawn = "sh"
    require_approval = "remembered"
    capabilities = { wipe.require_approval = "always", ping = {} }
  )");
  const struct {
    const char *overlay, *refusal;
  } cases[] = {
      {"shell = { require_approval = 'none', over_cap = 'approve' }",
       "require_approval None is laxer than parent Remembered"},
      {"shell.over_cap = 'approve'", "over_cap Approve is laxer than parent Reject"},
      {"shell.capabilities.wipe.require_approval = 'remembered'",
       "capabilities.wipe.require_approval Remembered is laxer than parent Always"},
      {"shell.capabilities.wipe = []",
       "capabilities.wipe.require_approval None is laxer than parent Always"},
  };
  for (const auto& [overlay, refusal] : cases) {
    const RegistryError expected{
        Kind::manifest_invalid, fmt::format("manifest invalid: profile loosens a consent floor: {} "
                                            "(tighten-only)",
                                            refusal)};
    EXPECT_EQ(create_local_profile(home, "demo", "lax", overlay), fail(expected));
    home.dir.write("adapters/demo/profiles/by-hand.toml", overlay);
    EXPECT_EQ(resolve_option(home, "demo:by-hand").error(), expected);
  }
  must(create_local_profile(home, "demo", "strict", R"(
    shell.require_approval = "always"
    shell.capabilities = { ping.require_approval = "always", added = {} }
  )"));
  EXPECT_THAT(local_profile_names(home, "demo"), ElementsAre("by-hand", "strict"));
}

TEST(Profiles, AnOptionThatDoesNotResolveSaysWhy) {
  const TestHome home;
  install(home, "demo");
  install(home, "removed");
  must(deregister(home, "removed"));
  home.dir.write("adapters/demo/profiles/broken.toml", "[");
  home.dir.write("adapters/demo/profiles/mistyped.toml", "session = 'text'");
  home.dir.write("adapters/demo/profiles/invalid.toml", "adapter.version = ''");
  // Outside the places where a record and a profile belong.
  home.dir.write("record.toml", home.dir.read("adapters/demo/record.toml"));
  home.dir.write("profiles/outside.toml", "");

  const struct {
    std::string option;
    Kind kind;
  } cases[] = {
      {"nobody", Kind::not_registered},
      {"removed", Kind::not_registered},
      {"..", Kind::not_registered},
      {"../adapters/demo", Kind::not_registered},
      {"demo:", Kind::local_profile_not_found},
      {"demo:../../../profiles/outside", Kind::local_profile_not_found},
      {fmt::format("demo:{}", home / "profiles/outside"), Kind::local_profile_not_found},
      {"demo:broken", Kind::corrupt_record},
      {"demo:mistyped", Kind::manifest_invalid},
      {"demo:invalid", Kind::manifest_invalid},
  };
  for (const auto& [option, kind] : cases) {
    EXPECT_THAT(resolve_option(home, option), FailsWith(kind)) << option;
  }
  EXPECT_THAT(resolve_option_onto(must(load_adapter(home, "demo")).manifest, home, "..:outside"),
              FailsWith(Kind::local_profile_not_found));
}

TEST(LocalProfiles, OutliveRemovalAndRegistration) {
  const TestHome home;
  install(home, "demo");
  must(create_local_profile(home, "demo", "a", "adapter.version = '2' # mine"));
  must(deregister(home, "demo"));
  must(create_local_profile(home, "demo", "a-ü.1", ""));
  home.dir.write("adapters/demo/profiles/notes.txt", "");
  install(home, "demo");

  EXPECT_THAT(local_profile_names(home, "demo"), ElementsAre("a", "a-ü.1"));
  EXPECT_EQ(home.dir.read("adapters/demo/profiles/a.toml"), "adapter.version = '2' # mine");
  EXPECT_EQ(must(resolve_option(home, "demo:a")).manifest.adapter.version, "2");
  must(delete_local_profile(home, "demo", "a"));
  EXPECT_THAT(delete_local_profile(home, "demo", "a"), FailsWith(Kind::local_profile_not_found));
}

TEST(LocalProfiles, TakeNeitherAnUnsafeNameNorAShippedOne) {
  const TestHome home;
  install(home, "demo", "[profiles.fast]\nadapter.version = 'shipped'");
  for (const char* name : {"", ".", "..", "../record", "a b", "a\u3000b", "a:b", "a\\b"}) {
    EXPECT_THAT(create_local_profile(home, "demo", name, ""),
                FailsWith(Kind::invalid_profile_name));
    EXPECT_THAT(delete_local_profile(home, "demo", name), FailsWith(Kind::invalid_profile_name));
  }
  EXPECT_THAT(create_local_profile(home, "demo", "fast", ""), FailsWith(Kind::shadows_shipped));
  EXPECT_THAT(local_profile_names(home, "demo"), IsEmpty());

  home.dir.write("adapters/demo/profiles/fast.toml", "adapter.version = 'local'");
  EXPECT_EQ(must(resolve_option(home, "demo:fast")).manifest.adapter.version, "shipped");
  EXPECT_THAT(delete_local_profile(home, "demo", "fast"), FailsWith(Kind::shipped_profile));
}

}  // namespace
}  // namespace kiv::adapter
