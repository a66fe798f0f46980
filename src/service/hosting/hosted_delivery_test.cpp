#include "service/hosting/hosted_delivery.h"

#include <future>

#include "base/os/file.h"
#include "core/home/address_registry.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "core/mail/listener.h"
#include "core/mail/testing/spooled.h"
#include "link/ipc/raw_frames.h"
#include "service/hosting/testing/hosted_perch.h"

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;
using mail::Fate;
using mail::testing::spooled;
using os::testing::must;
using ::testing::ElementsAre;

using hosting::testing::active;
using hosting::testing::taken;

using HostedDeliveryTest = hosting::testing::HostedPerchTest;

TEST_F(HostedDeliveryTest, HostedMeansOnlineControllableAndWithoutAListener) {
  EXPECT_TRUE(is_kiv_hosted_no_relay(home, bob));
  must(home::register_address(home, bob, "127.0.0.1:4000"));
  EXPECT_FALSE(is_kiv_hosted_no_relay(home, bob));
  must(home::unregister_address(home, bob));
  must(home::set_control(perch, home::Control::not_by_broker));
  EXPECT_FALSE(is_kiv_hosted_no_relay(home, bob));
  home.make_perch("offline", {.hosting = {.control = home::Control::by_broker}});
  EXPECT_FALSE(is_kiv_hosted_no_relay(home, "offline"_id));
}

// What a broker of an older build answers, with two flags and no fate, reads the same.
TEST_F(HostedDeliveryTest, TellsTheBrokersAnswersApart) {
  const ipc::EndpointInputDone older_taken{.endpoint = "bob", .delivered = true};
  const ipc::EndpointInputDone older_active{.endpoint = "bob", .spool_deferred = true};
  auto asked =
      answer_with({taken, active, ipc::endpoint_input_done("bob", Fate::no_translation),
                   ipc::endpoint_input_done("bob", Fate::not_hosted), older_taken, older_active,
                   ipc::EndpointInputDone{.endpoint = "bob"}, ipc::ErrorEvent{"no"}});
  for (const auto fate : {Fate::typed, Fate::busy, Fate::no_translation, Fate::not_hosted,
                          Fate::typed, Fate::busy, Fate::no_translation, Fate::not_hosted}) {
    EXPECT_EQ(type_into_hosted(home, bob, "amy", "hi", InjectWhen::idle), fate);
  }
  EXPECT_EQ(asked.get().front(), "<EVENT type=\"msg\" from=\"amy\">hi</EVENT>\n");
  EXPECT_TRUE(spooled(perch).empty());
}

TEST_F(HostedDeliveryTest, AnOfferingStopsAtTheFirstRefusalAndKeepsTheRestInOrder) {
  for (const char* body : {"one", "twice", "two", "twice"}) {
    must(home::spool_message(perch, "amy", body));
  }
  must(home::spool_message(perch, "amy", "fleeting", {.ephemeral = true}));
  EXPECT_FALSE(has_parked_idle_spool(home, bob));
  must(os::write_file(perch.idle_file(), ""));
  EXPECT_TRUE(has_parked_idle_spool(home, bob));

  auto asked = answer_with({taken, taken, active, active});
  const SpoolOffering offering = drain_spool_offering(home, bob, InjectWhen::native);
  EXPECT_EQ(offering.delivered, 2);
  EXPECT_TRUE(offering.has_delivered("one"));
  EXPECT_FALSE(offering.has_delivered("two"));
  EXPECT_FALSE(offering.has_delivered("twice"));
  EXPECT_THAT(spooled(perch), ElementsAre("two", "twice", "fleeting"));
  EXPECT_EQ(must(home::audit_rows(perch)).front().taken_leg, "native-inject");

  EXPECT_EQ(drain_idle_spool(home, bob).delivered, 0);
  EXPECT_THAT(spooled(perch), ElementsAre("two", "twice"));
}

TEST_F(HostedDeliveryTest, AMessageTooLargeToTypeIsLeftWaitingAndHoldsUpNothing) {
  const std::string big(max_typed_event_bytes, 'x');
  EXPECT_EQ(type_into_hosted(home, bob, "amy", big, InjectWhen::idle), Fate::too_large);
  for (const std::string& body : {std::string("one"), big, std::string("two")}) {
    must(home::spool_message(perch, "amy", body));
  }
  must(os::write_file(perch.idle_file(), ""));

  // Each idle offering types one, whose turn the next would find taken, and claims no other.
  auto asked = answer_with({taken, taken});
  EXPECT_EQ(drain_idle_spool(home, bob).delivered, 1);
  EXPECT_THAT(spooled(perch), ElementsAre(big, "two"));
  const SpoolOffering offering = drain_idle_spool(home, bob);
  EXPECT_EQ(offering.delivered, 1);
  EXPECT_TRUE(offering.has_delivered("two"));
  EXPECT_FALSE(offering.has_delivered(big));
  EXPECT_EQ(asked.get().size(), 2);
  EXPECT_EQ(spooled(perch), std::vector<std::string>{big});
}

}  // namespace
}  // namespace kiv::hosting
