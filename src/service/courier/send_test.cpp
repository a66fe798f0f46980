#include "core/home/testing/test_home.h"
#include "core/mail/io_log.h"
#include "core/mail/message_lookup.h"
#include "core/mail/testing/spooled.h"
#include "core/protocol/event.h"
#include "service/courier/letter.h"

namespace kiv::courier {
namespace {

using os::testing::must;

// The daemon could not tell the command what it composed, so the command sends the message itself:
// the daemon has neither logged nor delivered it.
TEST(Send, ASenderThatCannotBeToldOfTheLetterLeavesNoTrace) {
  const home::testing::TestHome home;
  const home::Perch bob = home.make_perch("bob");
  const home::Perch ann = home.make_perch("ann");
  int told = 0;
  const SendRequest request{.target = must(protocol::Address::parse("bob")),
                            .caller = home::Caller{.id = "ann", .proven = "ann"_id},
                            .body = "hi"};
  const Verdict verdict = send_message(home, request, {.composed = [&told](const Letter& letter) {
                                         told += letter.event.contains(">hi<");
                                         return false;
                                       }});
  EXPECT_EQ(verdict.fate, mail::Fate::failed);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(mail::iolog::read_after_at(ann, 0).rows.empty());
  EXPECT_TRUE(mail::testing::spooled(bob).empty());
}

// A session that sends under another name logs the message as its own sending, and the node that
// sent it reads it back from there once the target's copy is gone, as it is for a target on
// another node.
TEST(Send, WhatASessionSendsUnderAnotherNameIsReadBackFromItsOwnLog) {
  const home::testing::TestHome home;
  const home::Perch bob = home.make_perch("bob");
  home.make_perch("alice-w1");
  const SendRequest request{.target = must(protocol::Address::parse("bob")),
                            .caller = home::Caller{.id = "alice-w1", .proven = "alice-w1"_id},
                            .from = "ann",
                            .body = "hi"};
  EXPECT_EQ(send_message(home, request).fate, mail::Fate::spooled);
  const auto event = protocol::parse_event(must(home::peek_all(bob)).at(0).body);
  const std::string id(event->attr("msg-id").value());
  std::filesystem::remove_all(bob.dir().native());

  const auto found = must(must(mail::resolve_detail_in(home, id, mail::Copies::received_or_sent)));
  EXPECT_EQ(std::tie(found.source, found.from_id, found.owner), std::tuple("sent", "ann", "bob"));
}

}  // namespace
}  // namespace kiv::courier
