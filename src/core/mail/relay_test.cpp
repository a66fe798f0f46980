#include "core/mail/relay.h"

#include <algorithm>
#include <csignal>
#include <future>
#include <tuple>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/wait_until.h"
#include "base/os/wait_bound.h"
#include "core/home/testing/test_home.h"
#include "core/mail/testing/sender.h"
#include "core/mail/testing/spooled.h"

namespace kiv::mail {
namespace {

using namespace std::literals;
using os::testing::FailsWith;
using os::testing::must;
using testing::Bodies;

class Relaying : public ::testing::Test {
 protected:
  void spool(std::string_view body) { must(home::spool_message(perch, "ann", body)); }
  // A sender waits until the relay has read its frame. It is given back once it has left its
  // ticket, and so waits for the answer with no lock of SQLite held: a child forked meanwhile
  // inherits those locks as they are, and would wait on one for ever.
  std::future<testing::Sent> send_live(std::string_view body) {
    auto sent = std::async(std::launch::async,
                           [this, body] { return testing::send(home, "bob"_id, "ann", body); });
    EXPECT_TRUE(os::testing::wait_until([&] { return has_a_ticket(); })) << "no sender came";
    return sent;
  }
  bool has_a_ticket() const {
    return std::ranges::any_of(
        must(os::list_directory(perch.dir())),
        [](const os::DirectoryEntry& entry) { return entry.name.starts_with(".frame-"); });
  }

  home::testing::TestHome home;
  const home::Perch perch = home.make_perch("bob");
  const Relay relay = must(Relay::bind(home, "bob"_id, {.poll_timeout = 1s}));

  Bodies shown;
  std::size_t room = SIZE_MAX;  // Before the output closes.
  const Deliver::Show show = [this](const Message& message) -> Result<> {
    if (shown.size() == room) return fail(ErrorKind::broken_pipe, "closed");
    shown.push_back(message.body);
    return {};
  };
};

TEST_F(Relaying, TheBacklogComesFirstWithoutDeferredMessagesOrStaleNotices) {
  spool("first");
  spool(R"(<EVENT type="notify" notif_id="gone">stale</EVENT>)");
  must(
      home::spool_message(perch, "ann", "deferred", {.window = home::DeliveryWindow::active_only}));
  spool("second");
  auto live = send_live("live");

  os::StopFlag stop;
  must(relay.run(stop, [&](const Message& message) {
    if (message.body == "live") {
      spool("meanwhile");
      stop.stop();
    }
    return show(message);
  }));
  EXPECT_EQ(live.get(), testing::Sent::delivered);
  EXPECT_EQ(shown, (Bodies{"first", "second", "live", "meanwhile"}));
  EXPECT_EQ(testing::spooled(perch), Bodies{"deferred"});
}

TEST_F(Relaying, WhatCannotBeShownReturnsToTheSpool) {
  room = 1;
  for (const char* body : {"one", "two", "three"}) spool(body);
  EXPECT_THAT(relay.drain_backlog(show), FailsWith(ErrorKind::broken_pipe));
  auto live = send_live("live");
  EXPECT_THAT(relay.pump_once(show), FailsWith(ErrorKind::broken_pipe));
  EXPECT_EQ(live.get(), testing::Sent::delivered);

  EXPECT_EQ(shown, Bodies{"one"});
  EXPECT_EQ(testing::spooled(perch), (Bodies{"two", "three", "live"}));
}

TEST_F(Relaying, ASenderIsAnsweredOnlyOnceItsMessageHasBeenShown) {
  auto live = send_live("live");
  must(relay.pump_once([&](const Message& message) {
    EXPECT_EQ(live.wait_for(200ms), std::future_status::timeout);
    return show(message);
  }));
  EXPECT_EQ(live.get(), testing::Sent::delivered);
  EXPECT_EQ(shown, Bodies{"live"});
}

// An output that takes nothing for a while (a reader stopped, a full pipe) holds a message up for
// longer than its sender waits. The sender then keeps the message in the spool, whatever became of
// it here: one that was shown is not shown again, and one that could not be shown waits once.
TEST_F(Relaying, AMessageWhoseSenderStoppedWaitingIsShownOnce) {
  for (const bool output_closes : {false, true}) {
    SCOPED_TRACE(output_closes ? "the output closes" : "the output is slow");
    shown.clear();
    room = output_closes ? 0 : SIZE_MAX;
    auto live = std::async(std::launch::async, [this] {
      const os::WaitBound impatient(300ms);
      return testing::send(home, "bob"_id, "ann", "live");
    });
    ASSERT_TRUE(os::testing::wait_until([&] { return has_a_ticket(); })) << "no sender came";
    Bodies noted;
    const Deliver deliver(
        [&](const Message& message) {
          if (live.valid()) {
            EXPECT_EQ(live.wait_for(5s), std::future_status::ready) << "the sender still waits";
          }
          return show(message);
        },
        [&](const Message& message) { noted.push_back(message.body); });
    const auto pumped = relay.pump_once(deliver);
    EXPECT_EQ(live.get(), testing::Sent::spooled);
    if (output_closes) {
      EXPECT_THAT(pumped, FailsWith(ErrorKind::broken_pipe));
      EXPECT_EQ(testing::spooled(perch), Bodies{"live"});
      room = SIZE_MAX;
    } else {
      must(pumped);
    }
    must(relay.drain_backlog(deliver));
    EXPECT_EQ(shown, Bodies{"live"});
    EXPECT_EQ(noted, Bodies{"live"});
    EXPECT_EQ(testing::spooled(perch), Bodies{});
  }
}

TEST_F(Relaying, AListenerKilledInItsBacklogLeavesWhatItHadNotShownWaiting) {
  for (const char* body : {"one", "two", "three"}) spool(body);
  const os::testing::ForkedRun killed = os::testing::run_forked([&] {
    std::ignore = relay.drain_backlog([&](const Message& message) -> Result<> {
      if (message.body == "two") std::raise(SIGKILL);
      return {};
    });
  });
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(testing::spooled(perch), (Bodies{"two", "three"}));
}

// What follows the showing (history, the bus) may take its time: a listener killed then has the
// message shown already, and it must not come again, from the spool or from its sender.
TEST_F(Relaying, AListenerKilledAfterShowingHasNothingShownAgain) {
  for (const char* body : {"one", "two"}) spool(body);
  auto live = send_live("live");
  const auto kill_in_note = [](std::string_view body) {
    return Deliver{[](const Message&) -> Result<> { return {}; },
                   [body](const Message& message) {
                     if (message.body == body) std::raise(SIGKILL);
                   }};
  };
  EXPECT_EQ(os::testing::run_forked([&] {
              std::ignore = relay.drain_backlog(kill_in_note("one"));
            }).status,
            128 + SIGKILL);
  EXPECT_EQ(testing::spooled(perch), Bodies{"two"});
  EXPECT_EQ(
      os::testing::run_forked([&] { std::ignore = relay.pump_once(kill_in_note("live")); }).status,
      128 + SIGKILL);
  EXPECT_EQ(live.get(), testing::Sent::delivered);
  EXPECT_EQ(testing::spooled(perch), Bodies{"two"});
}

// Between the showing and the taking nothing can tell whether the message reached the output, so a
// listener killed there leaves it to be shown again, never lost.
TEST_F(Relaying, AListenerKilledAsItShowsLeavesTheMessageWaiting) {
  spool("one");
  auto live = send_live("live");
  const auto kill_in_show = [](std::string_view body) {
    return Deliver{[body](const Message& message) -> Result<> {
      if (message.body == body) std::raise(SIGKILL);
      return {};
    }};
  };
  EXPECT_EQ(os::testing::run_forked([&] {
              std::ignore = relay.drain_backlog(kill_in_show("one"));
            }).status,
            128 + SIGKILL);
  EXPECT_EQ(testing::spooled(perch), Bodies{"one"});
  must(relay.drain_backlog(kill_in_show("none")));
  EXPECT_EQ(
      os::testing::run_forked([&] { std::ignore = relay.pump_once(kill_in_show("live")); }).status,
      128 + SIGKILL);
  EXPECT_EQ(live.get(), testing::Sent::spooled);
  EXPECT_EQ(testing::spooled(perch), Bodies{"live"});
}

}  // namespace
}  // namespace kiv::mail
