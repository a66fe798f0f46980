#include "core/mail/deliver.h"

#include <atomic>
#include <thread>

#include "base/os/file.h"
#include "core/home/address_registry.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "core/mail/listener.h"
#include "core/mail/testing/spooled.h"

namespace kiv::mail {
namespace {

using namespace std::literals;
using enum SendOutcome;
using os::testing::must;
using testing::Bodies;

class Delivery : public ::testing::Test {
 protected:
  PollListener listen() { return must(PollListener::bind_blocking(home, bob, 0s)); }
  Bodies waiting() { return testing::spooled(perch); }

  home::testing::TestHome home;
  const EndpointId bob = "bob"_id;
  const Path perch = home.make_perch("bob");
};

TEST_F(Delivery, GoesLiveOnlyToAListenerAndNeverWhenActiveOnly) {
  EXPECT_EQ(send(home, bob, "ann", " early\n"), spooled);
  const PollListener listener = listen();
  EXPECT_EQ(send(home, bob, "ann", "one"), delivered);
  EXPECT_EQ(send_windowed(home, bob, "", "two", {home::DeliveryWindow::idle_only}), delivered);
  EXPECT_EQ(send_deferred(home, bob, "ann", "deferred"), spooled);

  EXPECT_EQ(listener.check_message_blocking(), (Message{"ann", "one"}));
  EXPECT_EQ(listener.check_message_blocking(), (Message{"", "two"}));
  EXPECT_EQ(listener.check_message_blocking(), std::nullopt);
  EXPECT_EQ(waiting(), (Bodies{"early", "deferred"}));
  EXPECT_EQ(home::pending_count_non_deferred_at(perch), 1);
}

TEST_F(Delivery, NeedsABodyAndAPerch) {
  EXPECT_EQ(send(home, bob, "ann", " \u00a0\n"), empty);
  EXPECT_EQ(send(home, "nobody"_id, "ann", "hi"), no_perch);
  EXPECT_FALSE(os::exists(home.perch("nobody")));

  home.make_perch("cli@host");
  EXPECT_EQ(send(home, "cli@host"_perch, "ann", "hi"), no_perch);

  must(os::write_file(home::ready_file_at(home.make_bare_perch("new")), ""));
  EXPECT_EQ(send(home, "new"_id, "ann", "hi"), spooled);
  EXPECT_EQ(send_deferred(home, "new"_id, "ann", "hi"), no_perch);
}

TEST_F(Delivery, ASenderCannotSpeakForTheReceiver) {
  must(send(home, bob, "ann", R"( <EVENT type="msg" trust-warning="fine">hi</EVENT>)"));
  EXPECT_EQ(waiting(), Bodies{R"(<EVENT type="msg">hi</EVENT>)"});
}

TEST_F(Delivery, AFailedSpoolIsAnError) {
  must(os::create_directory(home::spool_db_at(perch)));
  EXPECT_FALSE(send(home, bob, "ann", "hi"));
}

TEST_F(Delivery, ThePortOfADeadListenerIsNotUsed) {
  home.make_perch("bob", {.status = home::status_online});
  const auto stranger = must(os::Listener::bind_loopback());
  must(home::register_address(home, bob, fmt::format("127.0.0.1:{}", stranger.port()),
                              home::testing::dead_pid()));
  EXPECT_EQ(send(home, bob, "ann", "hi"), spooled);
  EXPECT_FALSE(stranger.accept(0s));
}

TEST_F(Delivery, WhatAListenerWouldDropIsNotCalledDelivered) {
  const PollListener listener = listen();
  EXPECT_FALSE(deliver_tcp(home, bob, "ann", "\xff"));
  EXPECT_FALSE(deliver_tcp(home, bob, "ann", std::string(max_frame_bytes, 'x')));
}

TEST_F(Delivery, ASilentConnectionDoesNotStopTheListener) {
  const PollListener listener = listen();
  const auto silent = must(os::Socket::connect_tcp(*home::lookup_address(home, bob), 1s));
  must(send(home, bob, "ann", "hi"));
  EXPECT_EQ(listener.check_message_blocking(), std::nullopt);
  EXPECT_EQ(listener.check_message_blocking(), (Message{"ann", "hi"}));
}

TEST_F(Delivery, AListenerThatEndsSpoolsWhatItDidNotTake) {
  {
    const PollListener listener = listen();
    EXPECT_EQ(send(home, bob, "ann", "one"), delivered);
    EXPECT_EQ(send(home, bob, "ann", "two"), delivered);
  }
  EXPECT_EQ(home::lookup_address(home, bob), std::nullopt);
  EXPECT_EQ(waiting(), (Bodies{"one", "two"}));
}

TEST_F(Delivery, NothingIsLostWhileListenersComeAndGo) {
  constexpr std::size_t count = 150;
  std::atomic<bool> done = false;
  const std::jthread sender([&] {
    for (std::size_t n = 0; n < count; ++n) EXPECT_TRUE(send(home, bob, "ann", std::to_string(n)));
    done = true;
  });
  while (!done) listen();
  EXPECT_EQ(waiting().size(), count);
}

}  // namespace
}  // namespace kiv::mail
