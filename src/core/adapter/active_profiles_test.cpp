/*
 * Drives the pointer table against adapters installed in a home that each test creates for itself.
 * The tests cover the choice between pointer and fallback, lookup by process, removal of pointers,
 * and damaged files. Several write the table by hand, to reach states that `set_active` would not
 * produce.
 */
#include "core/adapter/active_profiles.h"

#include "core/adapter/local_profiles.h"
#include "core/adapter/testing/install.h"

namespace kiv::adapter {
namespace {

using home::testing::TestHome;
using os::testing::FailsWith;
using os::testing::must;
using ::testing::ElementsAre;
using testing::install;
using ::testing::IsEmpty;

// Mixed case and an extension, so that a match with "agentx" or "AGENTX.bin" depends on
// normalising both sides.
const std::string hosts_agentx = "host_binaries = ['AgentX.exe']\n";
const Path pointer_file = "adapters/active-profiles.toml";

TEST(ActiveProfiles, APointerWinsOverTheFreshestHarnessUntilItGoesStale) {
  const TestHome home;
  EXPECT_THAT(resolve_from_basename(home, "agentx"),
              FailsWith(ResolveErrorKind::no_hosting_adapter));
  // The last argument is the time of registration. `fresh` and `tied` share 200, so the name
  // decides; `shell` is newer at 300 but is no harness.
  install(home, "aged", hosts_agentx, 100);
  install(home, "fresh", hosts_agentx, 200);
  install(home, "tied", hosts_agentx, 200);
  install(home, "shell", hosts_agentx + "kind = 'shell'\n[shell]\nspawn = 'sh'", 300);
  EXPECT_EQ(must(resolve_from_basename(home, "AGENTX.bin")), "fresh");

  must(create_local_profile(home, "aged", "mine", ""));
  must(set_active(home, "aged:mine"));
  EXPECT_EQ(must(resolve_from_basename(home, "agentx")), "aged:mine");

  // Two ways to be stale: a profile that does not exist, and an adapter that resolves but is not a
  // harness.
  for (const char* stale : {"aged:gone", "shell"}) {
    home.dir.write(pointer_file, fmt::format("agentx = '{}'", stale));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(must(resolve_from_basename(home, "agentx")), "fresh");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("ACTIVE_PROFILE_STALE: pointer 'agentx = {}' no longer resolves; falling "
                          "back to the freshest registered adapter\n",
                          stale));
  }
}

TEST(ActiveProfiles, AProcessIsKnownByItsExecutable) {
  const TestHome home;
  // This is the name of the test's own executable, and has to change along with it.
  install(home, "demo", "host_binaries = ['adapter_test']");
  EXPECT_EQ(must(resolve_bind_adapter(home, ::getpid())), "demo");
  EXPECT_THAT(resolve_bind_adapter(home, home::testing::dead_pid()),
              FailsWith(ResolveErrorKind::parent_exe_unknown));
}

TEST(ActiveProfiles, ClearingTakesABinaryOrAnAdapterAndPruningOnlyAnAdapter) {
  const TestHome home;
  EXPECT_THAT(must(clear_active(home, "a")), IsEmpty());
  // `ab` shows that a shared prefix is no match, while `a:fast` belongs to `a`. Dropped keys come
  // back in byte order, so `y` precedes `z`.
  home.dir.write(pointer_file, "z = 'a:fast'\ny = 'a'\nx = 'ab'\nb = 'c'\nw = 'b'");
  EXPECT_THAT(must(clear_active(home, "a")), ElementsAre("y", "z"));
  EXPECT_THAT(must(clear_active(home, "X.sh")), ElementsAre("x"));
  // Pruning `b` drops `w`, which points at it, but keeps the key `b`, which clearing would have
  // dropped too.
  EXPECT_THAT(must(prune_adapter(home, "b")), ElementsAre("w"));
  EXPECT_EQ(home.dir.read(pointer_file), "b = \"c\"\n");
}

TEST(ActiveProfiles, ADamagedFileIsPassedOverButNeverReplaced) {
  const TestHome home;
  install(home, "demo", hosts_agentx);
  // Broken syntax after a good line, a value that is no string, and a byte that is not UTF-8.
  for (const char* damaged : {"agentx = 'demo:mine'\n[", "agentx = 7", "a = '\xff'"}) {
    home.dir.write(pointer_file, damaged);
    EXPECT_EQ(must(resolve_from_basename(home, "agentx")), "demo");
    // The three share one signature, and "demo" serves as an option for the first and as an
    // adapter's name for the others.
    for (const auto change : {set_active, clear_active, prune_adapter}) {
      EXPECT_THAT(change(home, "demo"), FailsWith(RegistryErrorKind::io_failure));
    }
    EXPECT_EQ(home.dir.read(pointer_file), damaged);
  }
}

}  // namespace
}  // namespace kiv::adapter
