/*
 * Checks how a message is found again by its short id, and when a sent message entitles a peer to
 * a path. The lookup tests work in a fresh home and fill its spools and logs by hand, since an id
 * that was minted and nothing more has an index row but no copy to find. An id is minted first
 * because the event must carry it in "msg-id". Lookups return a result within a result: the outer
 * one fails when a store cannot be read, the inner one when the message is not found.
 */
#include "core/mail/message_lookup.h"

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"
#include "core/mail/io_bus.h"
#include "core/mail/io_log.h"
#include "core/protocol/event.h"

namespace kiv::mail {
namespace {

using home::testing::TestHome;
using os::testing::must;
using protocol::compose_msg_event_with;

TEST(MessageLookup, TriesTheSpoolBeforeTheLog) {
  const TestHome home;
  const std::string id = must(mint_in(home, {.owner = "bob-w1", .from_id = "alice"}));
  // The same id is given two copies with different bodies, so that the body as well as the source
  // shows which place answered.
  const std::string logged = compose_msg_event_with(
      "alice", {{"msg-id", id}, {"attachments", R"([{"name":"a","url":"/a","bytes":3}])"}}, "log");
  publish_msg_io(home, "bob-w1", "MSG_IN", "alice", logged);
  auto found = must(must(resolve_detail_in(home, id, Copies::received)));
  EXPECT_EQ(found.source, "io-log");
  EXPECT_EQ(found.body, logged);
  EXPECT_EQ(found.from_id, "alice");
  EXPECT_THAT(found.attachments, testing::ElementsAre(protocol::AttachmentRef{"a", "/a", 3}));

  // The log still holds its copy here, so a "spool" answer proves the order. The attachment entry
  // lacks its fields, which costs the message its attachments but does not make the lookup fail.
  const std::string spooled =
      compose_msg_event_with("alice", {{"msg-id", id}, {"attachments", "[{}]"}}, "spool");
  must(home::spool_message(home.perch("bob-w1"), "alice", spooled));
  found = must(must(resolve_detail_in(home, id, Copies::received)));
  EXPECT_EQ(found.source, "spool");
  EXPECT_EQ(found.body, spooled);
  EXPECT_THAT(found.attachments, testing::IsEmpty());
}

TEST(MessageLookup, TellsWhatEachPlaceHeldOnAMiss) {
  const TestHome home;
  const std::string id = must(mint_in(home, {.owner = "bob"}));
  const std::string other = compose_msg_event_with("alice", {{"msg-id", "OTHERONE"}}, "hi");
  // Both bodies go once to the spool and twice to the log, and one of the two carries an id. Hence
  // the counts expected below: 2 spool rows with 1 id, and 4 log rows with 2.
  for (const std::string& body : {other, std::string("plain")}) {
    must(home::spool_message(home.perch("bob"), "alice", body));
    publish_msg_io(home, "bob", "MSG_IN", "alice", body);
    publish_msg_io(home, "bob", "MSG_IN", "alice", body);
  }

  // An id without an index row has no owner, so the text stops after its first line. The empty
  // argument with a width of 18 stands for the run of 18 spaces in it.
  EXPECT_EQ(
      must(resolve_detail_in(home, "ABCDEFGH", Copies::received)).error().describe(),
      fmt::format("MSG_MISS_INDEX: no index row for ABCDEFGH among 1 indexed ids{:18}(the "
                  "other two legs were never walked: with no owner there is no perch to read)",
                  ""));
  EXPECT_EQ(must(resolve_detail_in(home, id, Copies::received)).error().describe(),
            fmt::format("MSG_MISS_INDEX: the index HAS a row for {0} (owner bob, 1 indexed ids)\n"
                        "MSG_MISS_SPOOL: bob's spool holds 2 rows, 1 of them carrying a short-ID,"
                        "{1:14}none of them this one\n"
                        "MSG_MISS_IOLOG: bob's io-log holds 4 rows, 2 of them carrying a msg-id,"
                        "{1:14}none of them this one",
                        id, ""));
}

// The owner is the target as the sender named it: on another node, where a perch here of that
// name, if any, holds only other messages. The copy is its author's, in the one log that the index
// names, and only a lookup that asks for sent copies reads it.
TEST(MessageLookup, FindsAMessageSentToAnotherNodeInItsAuthorsLog) {
  const TestHome home;
  const std::string other = compose_msg_event_with("carl", {{"msg-id", "OTHERONE"}}, "other");
  // Gives the local bob a spool and a log with a foreign message, so that a lookup which took any
  // row in that perch would be caught.
  must(home::spool_message(home.perch("bob"), "carl", other));
  publish_msg_io(home, "bob", "MSG_IN", "carl", other);
  struct Send {
    std::string owner;
    std::optional<std::string> indexed_author;  // None as an earlier release indexed it.
    std::string logged_by;
  };
  // A session whose proven id is not the name it sent under logs it under that id.
  const Send sends[] = {
      {"bob", std::nullopt, "ann"}, {"bob@far", "ann", "ann"}, {"bob@far", "alice-w1", "alice-w1"}};
  for (const Send& send : sends) {
    const std::string body = send.owner + send.logged_by;
    SCOPED_TRACE(body);
    const std::string id = must(mint_in(
        home,
        {.owner = send.owner, .from_id = "ann", .body = body, .author = send.indexed_author}));
    const std::string event = compose_msg_event_with("ann", {{"msg-id", id}}, body);
    publish_msg_io(home, send.logged_by, "MSG_OUT", send.owner, event);
    // The same id must miss first and be found next: the difference lies in the copies asked for,
    // not in what is stored.
    EXPECT_FALSE(must(resolve_detail_in(home, id, Copies::received)));
    const auto found = must(must(resolve_detail_in(home, id, Copies::received_or_sent)));
    EXPECT_EQ(found.source, "sent");
    EXPECT_EQ(found.owner, send.owner);
    EXPECT_EQ(found.from_id, "ann");
    EXPECT_EQ(found.body, event);
  }
  // A record of that id sent to another target is none of this message's.
  const std::string id = must(mint_in(home, {.owner = "bob@far", .from_id = "ann"}));
  // Id and author's log both fit here, but the peer "bob@near" is not the indexed owner "bob@far",
  // and that alone must make it a miss.
  publish_msg_io(home, "ann", "MSG_OUT", "bob@near",
                 compose_msg_event_with("ann", {{"msg-id", id}}, "forged"));
  EXPECT_FALSE(must(resolve_detail_in(home, id, Copies::received_or_sent)));
}

TEST(MessageLookup, FindsASentMessageAmongTheNewestEvents) {
  const TestHome home;
  const std::string event = compose_msg_event_with("alice", {{"msg-id", "ABCDEFGH"}}, "hi");
  // The receiver's log has the same event as MSG_IN, which must not be taken for the sending of
  // it.
  publish_msg_io(home, "aaron", "MSG_IN", "alice-w1", event);
  publish_msg_io(home, "alice-w1", "MSG_OUT", "aaron", event);
  // The sent event and 511 empty ones fill the window of 512 exactly, so it is still found. One
  // more event pushes it out.
  for (int later = 0; later < 511; ++later) must(iolog::append_at(home.perch("alice-w1"), {}));
  EXPECT_EQ(local_msg_out_in(home, "ABCDEFGH"), (SentMessage{"alice-w1", "aaron", event}));
  must(iolog::append_at(home.perch("alice-w1"), {}));
  EXPECT_EQ(local_msg_out_in(home, "ABCDEFGH"), std::nullopt);
}

TEST(MessageLookup, ServesOnlyTheVeryPathThatTheUserNamed) {
  // The backticks, comma, line feed and final full stop surround the paths without belonging to
  // them: "/h/notes." must allow "/h/notes".
  const std::string words = "take `/h/id.pub`,\n/h/notes.";
  const SentMessage sent{
      "me", "bob", protocol::compose_typed_event(protocol::user_msg_type, {{"from", "me"}}, words)};
  for (const char* path : {"/h/id.pub", "/h/notes"}) {
    EXPECT_TRUE(user_authorized_serve_for(sent, "bob", path)) << path;
  }
  // Prefixes and tails of a named path are refused: "/h/id" begins "/h/id.pub", and "/notes" ends
  // "/h/notes".
  for (const char* path : {"/h/id", "/h", "/", "/notes", ""}) {
    EXPECT_FALSE(user_authorized_serve_for(sent, "bob", path)) << path;
  }
  EXPECT_FALSE(user_authorized_serve_for(sent, "Bob", "/h/notes"));
  EXPECT_FALSE(user_authorized_serve_for(std::nullopt, "bob", "/h/notes"));
  // Same words, same peer, but an ordinary message event in place of the user's type, so the path
  // is refused.
  const SentMessage from_agent{"me", "bob", protocol::compose_msg_event("me", words)};
  EXPECT_FALSE(user_authorized_serve_for(from_agent, "bob", "/h/notes"));
}

}  // namespace
}  // namespace kiv::mail
