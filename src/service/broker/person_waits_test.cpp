#include "service/broker/person_waits.h"

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "core/home/testing/test_home.h"

namespace kiv::broker {
namespace {

std::string event(std::string_view id) {
  return fmt::format("<EVENT type=\"msg\" from=\"amy\" msg-id=\"{}\">hi</EVENT>\n", id);
}

// However often a message is offered while it waits, the log tells of it once.
TEST(PersonWaits, TellsOfEachMessageOnceAndMarksThePerchWhileOneWaits) {
  const home::testing::TestHome home;
  const home::Perch perch = home.make_bare_perch("bob");
  const auto run = os::testing::run_forked([&] {
    PersonWaits waits("bob", perch);
    for (const char* id : {"AAAAAAAA", "BBBBBBBB", "AAAAAAAA", "BBBBBBBB"}) waits.tell(event(id));
    waits.begin();
    EXPECT_TRUE(os::exists(perch.waits_for_person_file()));
    waits.end();
    EXPECT_FALSE(os::exists(perch.waits_for_person_file()));
  });
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_THAT(run.err, testing::MatchesRegex("INJECT_WAITS_FOR_PERSON:bob: [^\n]* message AAAAAAAA "
                                             "waits [^\n]*\nINJECT_WAITS_FOR_PERSON:bob: [^\n]* "
                                             "message BBBBBBBB waits [^\n]*\n"));
}

}  // namespace
}  // namespace kiv::broker
