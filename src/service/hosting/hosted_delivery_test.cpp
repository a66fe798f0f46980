#include "service/hosting/hosted_delivery.h"

#include <future>

#include "base/os/file.h"
#include "base/text/encoding.h"
#include "core/home/address_registry.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "core/mail/listener.h"
#include "core/mail/testing/spooled.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/hosting/local_delivery.h"

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;
using mail::testing::spooled;
using os::testing::must;
using ::testing::ElementsAre;
using enum HostedInjectOutcome;

const ipc::EndpointInjected taken{.delivered = true};
const ipc::EndpointInjected active{.spool_deferred = true};

class HostedDeliveryTest : public ::testing::Test {
 protected:
  HostedDeliveryTest() { must(os::write_file(perch.ready_file(), "")); }

  // Plays the broker for one connection to each reply, and gives what it was asked to type.
  std::future<std::vector<std::string>> answer_with(std::vector<ipc::Frame> replies) {
    if (!broker) broker.emplace(ipc::broker_socket_name(home));
    return std::async(std::launch::async, [this, replies] {
      std::vector<std::string> envelopes;
      for (const ipc::Frame& reply : replies) {
        broker->accept();
        envelopes.push_back(must(ipc::endpoint_input_in(broker->receive())).data);
        broker->send(reply);
      }
      return envelopes;
    });
  }

  home::testing::TestHome home;
  const EndpointId bob = "bob"_id;
  const home::Perch perch =
      home.make_perch("bob", {.hosting = {.control = home::Control::by_broker}});
  std::optional<ipc::testing::FakeBroker> broker;
};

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

TEST_F(HostedDeliveryTest, TellsTheBrokersAnswersApart) {
  EXPECT_EQ(try_kiv_hosted_inject(home, bob, "amy", "hi"), not_hosted);
  auto asked = answer_with({taken, active, ipc::EndpointInjected{}, ipc::ErrorEvent{"no"}});
  for (const auto outcome : {delivered, endpoint_active, no_translation, not_hosted}) {
    EXPECT_EQ(try_kiv_hosted_inject(home, bob, "amy", "hi"), outcome);
  }
  EXPECT_EQ(asked.get().front(), "<EVENT type=\"msg\" from=\"amy\">hi</EVENT>\n");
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
  EXPECT_EQ(try_kiv_hosted_inject(home, bob, "amy", big), too_large);
  for (const std::string& body : {std::string("one"), big, std::string("two")}) {
    must(home::spool_message(perch, "amy", body));
  }
  must(os::write_file(perch.idle_file(), ""));

  auto asked = answer_with({taken, taken});
  const SpoolOffering offering = drain_idle_spool(home, bob);
  EXPECT_EQ(offering.delivered, 2);
  EXPECT_TRUE(offering.has_delivered("two"));
  EXPECT_FALSE(offering.has_delivered(big));
  EXPECT_EQ(asked.get().size(), 2);
  EXPECT_EQ(spooled(perch), std::vector<std::string>{big});
}

TEST_F(HostedDeliveryTest, TheRoadsAreTakenInTheTablesOrderUntilOneIsOpen) {
  auto asked = answer_with({active, taken});
  const Parcel parcel{.to = bob, .from = "amy", .body = "hi"};
  const Handed spooled_after_asking = must(hand_over(home, sent_here, parcel));
  EXPECT_EQ(spooled_after_asking.fate, Fate::spooled);
  EXPECT_EQ(spooled_after_asking.typed, endpoint_active);
  EXPECT_EQ(must(hand_over(home, typed_or_nothing, parcel)).fate, Fate::typed);
  EXPECT_EQ(asked.get().size(), 2);
  EXPECT_THAT(spooled(perch), ElementsAre("hi"));

  broker.reset();
  // With no broker to ask, the session's road is shut and the one that waits is always open.
  EXPECT_EQ(must(hand_over(home, typed_or_nothing, parcel)).fate, Fate::not_taken);
  EXPECT_THAT(spooled(perch), ElementsAre("hi"));
}

TEST_F(HostedDeliveryTest, APeersOperationIsKeptOnce) {
  const Parcel parcel{.to = bob, .from = "amy@lab", .body = "hi", .op_id = "op-1"};
  EXPECT_EQ(must(hand_over(home, from_a_peer, parcel)).fate, Fate::spooled);
  EXPECT_EQ(must(hand_over(home, from_a_peer, parcel)).fate, Fate::duplicate);
  EXPECT_THAT(spooled(perch), ElementsAre("hi"));
}

// Not hosted once it listens. What waits for the endpoint's turn never goes live, unless it is
// typed in even mid-turn; and a spool that fails is a failure.
TEST_F(HostedDeliveryTest, AListenerTakesWhatMayGoLiveAndTheRestWaits) {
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
  EXPECT_EQ(must(hand_over(home, sent_here, parcel)).fate, Fate::listened);
  Parcel idle = parcel;
  idle.body = "two";
  idle.spool.window = home::DeliveryWindow::idle_only;
  EXPECT_EQ(must(hand_over(home, never_typed, idle)).fate, Fate::listened);
  Parcel waits = parcel;
  waits.body = "later";
  waits.spool.window = home::DeliveryWindow::active_only;
  EXPECT_EQ(must(hand_over(home, never_typed, waits)).fate, Fate::spooled);
  EXPECT_THAT(shown.get(), ElementsAre("one", "two"));
  EXPECT_THAT(spooled(perch), ElementsAre("later"));

  must(os::create_directory(home.make_perch("carol").spool_db()));
  waits.to = "carol"_id;
  EXPECT_FALSE(hand_over(home, never_typed, waits));
}

}  // namespace
}  // namespace kiv::hosting
