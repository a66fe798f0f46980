/*
 * Checks how the cursor moves with and without a limit, how a session's cursor file is read back,
 * and what the two output forms look like. Polls are compared as short outlines, which put events,
 * cursor and flags into one string.
 */
#include "service/harness/io_events.h"

#include "base/json/json.h"
#include "base/os/testing/results.h"
#include "base/text/split.h"
#include "core/home/testing/test_home.h"

namespace kiv::harness {
namespace {

using home::testing::TestHome;

void log(const TestHome& home, std::initializer_list<const char*> kinds) {
  for (const char* kind : kinds) {
    os::testing::must(mail::iolog::append_at(home.perch("bob"), {.kind = kind}));
  }
}

// "2 3 →5 more": the events, and then the cursor.
std::string outline(const IoPoll& poll) {
  std::string text;
  for (const auto& event : poll.events) text += fmt::format("{} ", event.seq);
  return fmt::format("{}→{}{}{}", text, poll.cursor, poll.more ? " more" : "",
                     poll.seeded ? " seeded" : "");
}

TEST(IoEvents, ALimitCountsOnlyWhatIsShown) {
  const TestHome home;
  // The rows get the numbers 1 to 5, and the `unknown` ones, 2 and 5, are filtered out.
  log(home, {"boot", "unknown", "MSG_IN", "MSG_OUT", "unknown"});
  EXPECT_EQ(outline(poll_io_after(home, "bob"_id, 0, 2)), "1 3 →3 more");
  // Nothing is held back here, so the cursor also passes the hidden row 5.
  EXPECT_EQ(outline(poll_io_after(home, "bob"_id, 0, 3)), "1 3 4 →5");
  EXPECT_EQ(outline(poll_io_after(home, "bob"_id, 1, 0)), "→1 more");
}

TEST(IoEvents, ASessionSeesEachLaterEventOnce) {
  const TestHome home;
  // The session is named `..` to show that its directory becomes `_..` and stays below `sessions`.
  const auto poll = [&](std::optional<std::uint64_t> limit = {}) {
    return outline(poll_io_for_session(home, "bob"_id, SessionKey::of(".."), limit));
  };
  log(home, {"boot"});
  // Even a limit of 0 does not set `more`, because a seeding poll has no events to hold back.
  EXPECT_EQ(poll(0), "→1 seeded");
  log(home, {"USER_INPUT", "AGENT_OUTPUT"});
  EXPECT_EQ(poll(1), "2 →2 more");
  EXPECT_EQ(poll(), "3 →3");
  EXPECT_EQ(poll(), "→3");

  const Path cursor = "sessions/_../io-events/bob.cursor";
  EXPECT_EQ(home.dir.read(cursor), "3");
  // A plus sign and a newline are accepted: the cursor is read as 2, so event 3 comes again.
  home.dir.write(cursor, "+2\n");
  EXPECT_EQ(poll(), "3 →3");
  // Text that is no number starts the session anew at the end of the log.
  home.dir.write(cursor, "abc");
  EXPECT_EQ(poll(), "→3 seeded");
}

TEST(IoEvents, BothForms) {
  IoPoll poll{.cursor = 2, .more = true};
  poll.events = {{1, 7, "MSG_IN", "one\r\ntwo", true, 4, "ann", "ID", true}, {2, 8, "boot"}};
  EXPECT_EQ(
      json::write(to_json(poll)),
      R"({"cursor":2,"seeded":false,"more":true,"events":[{"seq":1,"at_ms":7,"kind":"MSG_IN",)"
      R"("payload":"one\r\ntwo","mid":true,"truncated":true,"digest_seq":4,"msg_id":"ID",)"
      R"("peer":"ann"},{"seq":2,"at_ms":8,"kind":"boot","payload":""}]})");
  // `é` takes two bytes, so 120 of them in the result show that the cut counts characters.
  poll.events[1].payload = text::repeat("é", 121);
  EXPECT_EQ(to_lines(poll), "1 MSG_IN peer=ann (truncated) one\n2 boot " + text::repeat("é", 120) +
                                "\n… more rows remain past --limit; poll again to continue\n");
}

}  // namespace
}  // namespace kiv::harness
