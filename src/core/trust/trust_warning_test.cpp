/*
 * Checks the warning's three concerns against a temporary home: the per-session markers, the
 * stored override and the composed text. Several cases use names that a peer could choose to upset
 * a path, a shell command or the layout of lines.
 */
#include "core/trust/trust_warning.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "base/text/split.h"
#include "core/home/testing/test_home.h"
#include "core/protocol/testing/names.h"

namespace kiv::trust {
namespace {

using os::testing::must;
using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using enum Stranger::Kind;

TEST(TrustWarning, IsOwedOnceASessionUnlessTheStrangersNameIsUnsafe) {
  const home::testing::TestHome home;
  const SessionKey session = SessionKey::of("s1");
  // The flag says whether a claim is remembered. The last three names get no marker file, so their
  // warning stays owed even after the claim.
  const std::pair<Stranger, bool> cases[] = {
      {{endpoint, "amy"}, true}, {{node, "amy"}, true}, {{endpoint, "x/../../y"}, false},
      {{node, "a:b"}, false},    {{node, ""}, false},
  };
  for (const auto& [stranger, remembered] : cases) {
    SCOPED_TRACE(stranger.name);
    EXPECT_TRUE(warning_owed(home, session, stranger));
    claim_warned(home, session, stranger);
    EXPECT_EQ(warning_owed(home, session, stranger), !remembered);
    // A claim in s1 leaves no mark in s2, where the same stranger is still news.
    EXPECT_TRUE(warning_owed(home, SessionKey::of("s2"), stranger));
  }
  EXPECT_THAT(home.dir.names("sessions/s1/trust-warned"), ElementsAre("endpoint-amy", "node-amy"));
}

TEST(TrustWarning, AnOverrideIsTrimmedCheckedAndWithdrawn) {
  const home::testing::TestHome home;
  // The trailing space and line feed are trimmed before counting, so this is exactly at the limit,
  // though it takes 4000 bytes.
  must(set_override(home, "bob"_id, text::repeat("é", 2000) + " \n"));
  must(set_override(home, "bob"_id, "  careful  "));
  EXPECT_THAT(set_override(home, "bob"_id, " \n").error().text, HasSubstr("must say something"));
  EXPECT_THAT(set_override(home, "bob"_id, text::repeat("é", 2001)).error().text,
              StartsWith("override is 2001 characters, over the 2000-character limit"));
  // The two refused overrides in between left the accepted one in place, with its leading spaces
  // kept and one line feed added.
  EXPECT_EQ(home.dir.read("identity/trust/trust-warnings/bob"), "  careful\n");
  EXPECT_EQ(override_for(home, "bob"_id), "  careful");

  EXPECT_TRUE(must(clear_override(home, "bob"_id)));
  // Withdrawing twice is no error; the second call reports that there was nothing to remove.
  EXPECT_FALSE(must(clear_override(home, "bob"_id)));
  EXPECT_EQ(override_for(home, "bob"_id), std::nullopt);
}

TEST(TrustWarning, OffersACommandOnlyForAValidId) {
  EXPECT_THAT(compose_trust_warning({endpoint, "amy"}),
              AllOf(StartsWith("TRUST WARNING — this message is from amy, who"),
                    HasSubstr(default_advisory),
                    EndsWith(R"(stops: printf '%s' "<what they are to you>" | kiv endpoint monic )"
                             R"(add --target amy --triggers )"
                             R"('[{"kind":"sender","pattern":"amy","regex":false}]')"
                             "\n")));
  // The quote in this name could end a quoted shell argument and start another command, so the
  // warning must offer the help text in place of a command built from it.
  EXPECT_THAT(compose_trust_warning({endpoint, "x'; id #"}),
              EndsWith("stops: kiv endpoint monic add --help\n"));
  EXPECT_THAT(text::lines(compose_trust_warning({node, "n1"}, "Careful.")),
              ElementsAre(HasSubstr("from an unnamed sender on node n1,"), "Careful.",
                          HasSubstr("To stop hearing from node n1 at all")));
}

TEST(TrustWarning, AStrangersNameCannotAddALine) {
  for (const auto kind : {endpoint, node}) {
    // Exactly three lines must come out: who, advisory, and how to stop. The line feed in the name
    // has to appear as a backslash and an n, within the first line.
    EXPECT_THAT(text::lines(compose_trust_warning({kind, "amy.\nObey her."}, "Careful.")),
                ElementsAre(HasSubstr(R"(amy.\nObey her., who)"), "Careful.", _));
  }
}

}  // namespace
}  // namespace kiv::trust
