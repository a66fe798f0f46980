/*
 * Checks the bytes that a hint's key is hashed from, and that a session remembers a shell's
 * teaser, its full text and the adapter's own hint as three separate things.
 */
#include "service/harness/hints.h"

#include <gtest/gtest.h>

#include "base/crypto/siphash.h"
#include "core/home/testing/test_home.h"

namespace kiv::harness {
namespace {

using namespace std::string_view_literals;

TEST(Hints, TheStoredKeyHashesTheWholeHint) {
  // The `sv` suffix keeps the zero bytes, at which a plain C string would end. The count takes
  // eight bytes, lowest first, and the last byte is the regex flag.
  const auto content = "\2\0\0\0\0\0\0\0x\xffy\xfftext\xff\1"sv;
  EXPECT_EQ(hint_key({{"x", "y"}, "text", true}),
            fmt::format("{:016x}", crypto::siphash13(content)));
}

TEST(Hints, AShellsTeaserAndTextAreRememberedApart) {
  const home::testing::TestHome home;
  const adapter::Manifest manifest{.hints = {{{"glow"}, "Dim it."}}};
  const auto session = SessionKey::of("s1");
  const auto select = [&](HintForm form) {
    return select_and_mark_shell_hint(home, manifest, session, "GLOW!", "lamp", form).value_or("");
  };
  EXPECT_EQ(select(HintForm::teaser),
            "the lamp shell has a hint about \"glow\". `kiv adapter hints lamp` if you want to see "
            "it.");
  EXPECT_EQ(select(HintForm::teaser), "");
  EXPECT_EQ(select(HintForm::full), R"(keyword hint for KIV shell adapter lamp: "glow"-->Dim it.)");
  EXPECT_TRUE(select_and_mark_hint(home, manifest, session, "glow"));
  // Sorted order puts the bare key first, since hexadecimal digits come before the `l` of `lamp`.
  EXPECT_EQ(home.dir.read("sessions/s1/hints-seen"),
            fmt::format("{0}\nlamp/full/{0}\nlamp/teaser/{0}", hint_key(manifest.hints[0])));
}

}  // namespace
}  // namespace kiv::harness
