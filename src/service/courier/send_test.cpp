#include "core/home/testing/test_home.h"
#include "core/mail/io_log.h"
#include "core/mail/testing/spooled.h"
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

}  // namespace
}  // namespace kiv::courier
