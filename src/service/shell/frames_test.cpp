/*
 * Checks the exact text of the frames, the argument vocabulary, and what lies in a shell's spool
 * after mirroring, overflow and a change of link token. The spool tests create real shell records
 * in a temporary home, send through the sink or the spool functions, and read the waiting rows
 * back without draining them. Since rows are stamped, a shell needs a rotated link token before
 * the sink mirrors anything to it.
 */
#include "service/shell/frames.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "core/home/shell_records.h"
#include "core/home/spool.h"
#include "core/home/testing/test_home.h"
#include "service/shell/link_sink.h"

namespace kiv::shell {
namespace {

using os::testing::must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct FramesTest : ::testing::Test {
  home::testing::TestHome home;

  // The owner's perch is made only on the first call, so calling this twice with the same owner
  // gives two shells under one perch.
  ShellRef spawned(std::string_view owner = "bob") {
    const PerchName owner_name = PerchName::parse(owner).value();
    if (!os::exists(home.perch(owner).dir())) home.make_perch(owner);
    return {owner_name, must(home::spawn_record(home, owner_name, "term"))};
  }
  home::Perch dir(const ShellRef& shell) const {
    return home::Perch::of_shell(home, shell.owner, shell.shell);
  }
  // Peeks and does not drain, so a test can look at the same rows again after a restamp.
  std::vector<std::string> pending(const ShellRef& shell) const {
    std::vector<std::string> bodies;
    for (const auto& row : must(home::peek_all(dir(shell)))) bodies.push_back(row.body);
    return bodies;
  }
  Result<> publish(const mail::IoEvent& event) { return shell_link_sink().accept(home, event, 0); }
};

// Whole strings are compared, so a reordered attribute or a flag written when unset fails here.
// The boundary case has no number and therefore no seq.
TEST_F(FramesTest, FramesCarryTheirAttributesInOrder) {
  EXPECT_EQ(
      compose_io_frame("bob", "MSG_IN", "hi", 7, true, true),
      R"(<EVENT type="io" from="bob" kind="MSG_IN" mid="1" seq="7" truncated="1">hi</EVENT>)");
  EXPECT_EQ(compose_boundary_frame("bob", "clear", std::nullopt),
            R"(<EVENT type="boundary" from="bob" kind="clear"></EVENT>)");
  EXPECT_EQ(compose_attach_frame("bob", {.controlled = true,
                                         .controller_node = "n1",
                                         .viewers = 2,
                                         .viewer_nodes = {"n2", "n3"}}),
            R"(<EVENT type="attach" from="bob" controlled="yes" viewers="2" controller-node="n1" )"
            R"(viewer-nodes="n2,n3"></EVENT>)");
  EXPECT_EQ(compose_activity_frame("bob", true, 5),
            R"(<EVENT type="activity" from="bob" state="idle" since="5"></EVENT>)");
}

// One argument for two declared names is accepted and three are refused. The quote in the second
// value must come out escaped.
TEST_F(FramesTest, TheVocabularyNamesArgumentsByPosition) {
  adapter::Shell table;
  table.capabilities["open"].args = {"a", "b"};
  table.capabilities["close"];
  EXPECT_EQ(must(vocab_check(table, "open", {"x"})), R"({"a":"x"})");
  EXPECT_EQ(must(vocab_check(table, "open", {"x", "y\""})), R"({"a":"x","b":"y\""})");
  EXPECT_THAT(vocab_check(table, "open", {"1", "2", "3"}).error().text,
              HasSubstr("op 'open' takes at most 2 arg(s) [a, b], got 3"));
  EXPECT_THAT(vocab_check(table, "dance", {}).error().text,
              HasSubstr("unknown op 'dance' — the cmd capability set is [close, open]"));
}

TEST_F(FramesTest, TheSinkMirrorsToLinkedShellsOnly) {
  const ShellRef linked = spawned();
  const ShellRef unlinked = spawned();
  const std::string token = must(rotate_link_token(home, linked)).token;

  // The é takes two bytes, which makes the payload 16,385 bytes long, so a cut after 16,384 would
  // split it. The row must be marked truncated and hold no é.
  must(publish({.endpoint = "bob"_perch,
                .kind = "AGENT_OUTPUT",
                .payload = std::string(16'383, 'a') + "é",
                .digest_seq = 3}));
  must(publish({.endpoint = "bob"_perch, .kind = "clear"}));

  const auto rows = pending(linked);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], HasSubstr(R"(kind="AGENT_OUTPUT" seq="3" truncated="1">)"));
  EXPECT_THAT(rows[0], ::testing::Not(HasSubstr("é")));
  EXPECT_THAT(rows[1],
              ::testing::EndsWith(R"( <EVENT type="boundary" from="bob" kind="clear"></EVENT>)"));
  // The rows must verify under the token from the rotation above, split at the first space just as
  // the drain splits them.
  const LinkKey key = link_key(token);
  for (const std::string& row : rows) {
    const std::size_t space = row.find(' ');
    EXPECT_TRUE(verify_frame_mac(key, row.substr(space + 1), row.substr(0, space)));
  }
  EXPECT_THAT(pending(unlinked), ::testing::IsEmpty());
}

// With a bound of 256, the loop publishes 266 mirrors, numbered 0 to 265. The oldest ten are
// dropped, so 10 to 265 remain behind the one unbounded frame, 257 rows in all.
TEST_F(FramesTest, MirrorsAreBoundedButFramesAreNot) {
  const ShellRef shell = spawned();
  const LinkKey key = link_key(must(rotate_link_token(home, shell)).token);
  must(spool_shell_frame(home, shell, stamp_frame(key, compose_text_frame("bob", "keep me"))));
  for (std::size_t i = 0; i < max_pending_mirrors + 10; ++i) {
    must(publish({.endpoint = "bob"_perch, .kind = "MSG_IN", .payload = std::to_string(i)}));
  }
  const auto rows = pending(shell);
  ASSERT_EQ(rows.size(), max_pending_mirrors + 1);
  EXPECT_THAT(rows.front(), HasSubstr("keep me"));
  EXPECT_THAT(rows[1], HasSubstr(">10</EVENT>"));
  EXPECT_THAT(rows.back(), HasSubstr(fmt::format(">{}</EVENT>", max_pending_mirrors + 9)));
}

// One row carries a real stamp of the first token and the other the word "forged" in place of a
// MAC. Only the first may be rewritten, and both keep their place in the spool.
TEST_F(FramesTest, ARelinkRestampsWhatWaits) {
  const ShellRef shell = spawned();
  const Rotation first = must(rotate_link_token(home, shell));
  const std::string frame = compose_text_frame("bob", "hello");
  must(spool_shell_frame(home, shell, stamp_frame(link_key(first.token), frame)));
  must(spool_shell_frame(home, shell, "forged " + frame));

  const Rotation second = must(rotate_link_token(home, shell));
  const LinkKey next = link_key(second.token);
  EXPECT_EQ(restamp_pending_at(dir(shell), next, link_key(first.token)), 1u);
  EXPECT_THAT(pending(shell), ElementsAre(stamp_frame(next, frame), "forged " + frame));

  // A row that missed the rewrite is stamped anew as it is drained, once.
  const std::string late = stamp_frame(link_key(first.token), frame);
  // After the second rotation the first token is the retired one, so the late row still verifies
  // and gets the new stamp.
  EXPECT_EQ(restamp_for_drain(dir(shell), next, late), stamp_frame(next, frame));
  EXPECT_EQ(restamp_for_drain(dir(shell), next, "forged " + frame), "forged " + frame);
  // A third rotation makes the second token the retired one. The late row now verifies under
  // neither key and comes back unchanged.
  must(rotate_link_token(home, shell));
  EXPECT_EQ(restamp_for_drain(dir(shell), next, late), late);
}

}  // namespace
}  // namespace kiv::shell
