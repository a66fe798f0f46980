#include <future>

#include "base/os/file.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "core/mail/testing/spooled.h"
#include "link/ipc/socket_names.h"
#include "link/ipc/testing/fake_broker.h"
#include "service/broker/seed_server.h"
#include "service/courier/letter.h"

namespace kiv::courier {
namespace {

using mail::testing::Bodies;
using os::testing::must;

// The broker turns the message down, and then the drain offers what waits first. An idle offering
// types one message, which takes the session's turn: the send is SENT only where that message was
// its own, and QUEUED behind an older one.
TEST(Route, ADrainMeansSentOnlyIfItTypedThisMessage) {
  for (const bool older_waits : {true, false}) {
    const home::testing::TestHome home;
    const home::Perch perch =
        home.make_perch("bob", {.hosting = {.control = home::Control::by_broker}});
    must(os::write_file(perch.ready_file(), ""));
    must(os::write_file(perch.idle_file(), ""));
    if (older_waits) must(home::spool_message(perch, "amy", "older"));

    ipc::testing::FakeBroker broker(ipc::broker_socket_name(home));
    auto seeds = must(broker::SeedServer::bind(ipc::seed_socket_name(home)));
    const auto pings = std::async(std::launch::async, [&] { return seeds.serve(); });
    const auto answers = std::async(std::launch::async, [&] {
      for (const bool delivered : {false, true}) {
        broker.accept();
        broker.receive();
        broker.send(ipc::endpoint_input_done(
            "bob", delivered ? mail::Fate::typed : mail::Fate::no_translation));
      }
    });

    const Verdict verdict = route(home, {}, {.target = "bob"_id, .from = "amy", .event = "newer"});
    seeds.stop();
    EXPECT_EQ(render(verdict), older_waits ? "QUEUED:bob" : "SENT:bob");
    EXPECT_EQ(mail::testing::spooled(perch), older_waits ? Bodies{"newer"} : Bodies{});
  }
}

}  // namespace
}  // namespace kiv::courier
