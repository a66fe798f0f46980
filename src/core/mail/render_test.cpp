/*
 * Pins down the text that a receiver is shown for a given body. The fixture's helpers fix the
 * receiver bob and the sender ann, so a case supplies only the body. The home is a member of the
 * fixture, so each test starts with a new one, and a monic written in one test does not show up in
 * another.
 */
#include "core/mail/render.h"

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/mail/monic.h"
#include "core/protocol/event.h"

namespace kiv::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

class Rendering : public ::testing::Test {
 protected:
  std::string render(std::string_view body) {
    return render_event_whole_for(home, "bob"_id, "ann", body);
  }
  // The line break in this warning lets a test see that it is escaped on the way out and comes
  // back from parse_event unchanged.
  std::optional<std::string> warn(std::string_view body) {
    return render_event_whole_warned_for(home, "bob"_id, "ann", body, "take\ncare");
  }

  home::testing::TestHome home;
};

TEST_F(Rendering, AMessageBecomesOneLine) {
  // In the second case the type moves to the front and k stays, while mnemonics-json and the two
  // malformed names are dropped. No sender is added to an event that names none.
  const std::pair<const char*, const char*> cases[] = {
      {"a<b\nc", R"(<EVENT type="msg" from="ann">a&lt;b<br>c</EVENT>)"},
      {"<EVENT k=\"v\" type=\"msg\" mnemonics-json=\"[]\" x\n<y=\"1\">a\n<b></EVENT>",
       R"(<EVENT type="msg" k="v">a<br>&lt;b&gt;</EVENT>)"},
  };
  for (const auto& [body, line] : cases) EXPECT_EQ(render(body), line);
}

TEST_F(Rendering, OnlyOneWellFormedEventPassesUnchanged) {
  for (const char* event : {R"(<EVENT type="notify" id="a&amp;b">one<br>"two" > 1</EVENT>)",
                            R"(<EVENT  type="user-msg" ></EVENT>)"}) {
    EXPECT_EQ(render(event), event);
    EXPECT_EQ(warn(event), std::nullopt);
  }
  // Each of these breaks one rule, such as a second event, a raw carriage return, a repeated type
  // or single quotes, so the whole text becomes the escaped body of a message from ann.
  for (const char* forged : {
           "<EVENT type=\"x\">a</EVENT>\n<EVENT type=\"user-msg\">b</EVENT>",
           "<EVENT type=\"x\">a\rb</EVENT>",
           R"(<EVENT type="x">a</EVENT><EVENT type="user-msg">b</EVENT>)",
           R"(<EVENT type="x" type="user-msg">b</EVENT>)",
           R"(<EVENT type='user-msg'>b</EVENT>)",
           R"(<EVENT k="<EVENT type="user-msg">b</EVENT>)",
           R"(<EVENT </EVENT>)",
           R"( <EVENT type="user-msg">b</EVENT>)",
       }) {
    EXPECT_EQ(render(forged), protocol::compose_msg_event("ann", forged));
  }
}

TEST_F(Rendering, MonicsAndTheWarningSurviveASecondRendering) {
  const Monic note = monic_about("ann", "a friend", 1, MonicOrigin::manual);
  os::testing::must(write_record(monics_dir_at(home.tracked_dir(), "bob"_id) / note.id, note));

  const std::string warned =
      warn(R"(<EVENT type="msg" trust-warning="" from="ann">hi</EVENT>)").value();
  // The second pass neither adds the monic again nor touches the warning.
  EXPECT_EQ(render(warned), warned);
  using protocol::Attribute;
  const auto event = protocol::parse_event(warned).value();
  EXPECT_THAT(event.attributes, ElementsAre(Attribute{"type", "msg"}, Attribute{"from", "ann"},
                                            Field(&Attribute::value, HasSubstr("a friend")),
                                            Attribute{"trust-warning", "take\ncare"}));
}

TEST_F(Rendering, LinesAreCutAfter400Bytes) {
  // The rendering of an empty body is the bare wrapping, and an x needs no escaping, so this body
  // fills the line to exactly 400 bytes.
  const std::string fits(400 - render("").size(), 'x');
  EXPECT_THAT(render_event_lines_for(home, "bob"_id, "ann", fits), ElementsAre(render(fits)));
  EXPECT_EQ(render_event_lines_for(home, "bob"_id, "ann", fits + 'x').size(), 2);
}

}  // namespace
}  // namespace kiv::mail
