#include "service/roads/roads.h"

#include <future>

#include "core/home/address_registry.h"
#include "core/mail/listener.h"
#include "core/mail/testing/spooled.h"
#include "service/hosting/testing/hosted_perch.h"

namespace kiv::roads {
namespace {

using RoadsTest = hosting::testing::HostedPerchTest;
using hosting::testing::active;
using hosting::testing::taken;
using mail::Fate;
using mail::testing::spooled;
using namespace std::chrono_literals;
using os::testing::must;
using ::testing::ElementsAre;

TEST_F(RoadsTest, TheRoadsAreTakenInTheTablesOrderUntilOneIsOpen) {
  auto asked = answer_with({active, taken});
  const Parcel parcel{.to = bob, .from = "amy", .body = "hi"};
  EXPECT_EQ(must(deliver(home, sent_here, parcel)), Fate::spooled);
  EXPECT_EQ(must(deliver(home, typed_or_nothing, parcel)), Fate::typed);
  EXPECT_EQ(asked.get().size(), 2);
  EXPECT_THAT(spooled(perch), ElementsAre("hi"));

  broker.reset();
  // With no broker to ask, the session's road is shut and the one that waits is always open.
  EXPECT_EQ(must(deliver(home, typed_or_nothing, parcel)), Fate::not_hosted);
  EXPECT_THAT(spooled(perch), ElementsAre("hi"));
  // Nor is it open to one that has an address of its own.
  must(home::register_address(home, bob, "127.0.0.1:4000"));
  EXPECT_EQ(must(deliver(home, typed_or_nothing, parcel)), Fate::not_hosted);
}

TEST_F(RoadsTest, APeersOperationIsKeptOnce) {
  const Parcel parcel{.to = bob, .from = "amy@lab", .body = "hi", .op_id = "op-1"};
  EXPECT_EQ(must(deliver(home, from_a_peer, parcel)), Fate::spooled);
  EXPECT_EQ(must(deliver(home, from_a_peer, parcel)), Fate::duplicate);
  EXPECT_THAT(spooled(perch), ElementsAre("hi"));
}

// Not hosted once it listens. What waits for the endpoint's turn never goes live, unless it is
// typed in even mid-turn; and a spool that fails is a failure.
TEST_F(RoadsTest, AListenerTakesWhatMayGoLiveAndTheRestWaits) {
  const auto listener = must(mail::PollListener::bind_blocking(home, bob, 20ms));
  auto shown = std::async(std::launch::async, [&] {
    std::vector<std::string> bodies;
    while (bodies.size() < 2) {
      if (auto live = listener.check_message_blocking()) {
        bodies.push_back(live->message.body);
        listener.take(*std::move(live));
      }
    }
    return bodies;
  });
  const Parcel parcel{.to = bob, .from = "amy", .body = "one"};
  EXPECT_EQ(must(deliver(home, sent_here, parcel)), Fate::listened);
  Parcel idle = parcel;
  idle.body = "two";
  idle.spool.window = home::DeliveryWindow::idle_only;
  EXPECT_EQ(must(deliver(home, never_typed, idle)), Fate::listened);
  Parcel waits = parcel;
  waits.body = "later";
  waits.spool.window = home::DeliveryWindow::active_only;
  EXPECT_EQ(must(deliver(home, never_typed, waits)), Fate::deferred);
  EXPECT_THAT(shown.get(), ElementsAre("one", "two"));
  EXPECT_THAT(spooled(perch), ElementsAre("later"));

  must(os::create_directory(home.make_perch("carol").spool_db()));
  waits.to = "carol"_id;
  EXPECT_FALSE(deliver(home, never_typed, waits));
}

}  // namespace
}  // namespace kiv::roads
