#include "core/mail/deliver.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/os/testing/wait_until.h"
#include "base/text/binary.h"
#include "core/home/address_registry.h"
#include "core/home/perch.h"
#include "core/home/testing/test_home.h"
#include "core/mail/frame_ticket.h"
#include "core/mail/listener.h"
#include "core/mail/testing/sender.h"
#include "core/mail/testing/spooled.h"

namespace kiv::mail {
namespace {

using namespace std::literals;
using enum testing::Sent;
using os::testing::must;
using testing::Bodies;

std::optional<Message> next_message(const PollListener& listener) {
  auto live = listener.check_message_blocking();
  if (!live) return std::nullopt;
  Message message = live->message;
  listener.take(*std::move(live));
  return message;
}

// Takes frames on a thread of its own, as a listener's process does, until asked what it took.
class Reader {
 public:
  explicit Reader(const PollListener& listener)
      : thread_([&listener, this](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            auto message = next_message(listener);
            const std::scoped_lock lock(mutex_);
            if (message) taken_.push_back(*std::move(message));
          }
        }) {}

  std::vector<Message> taken() {
    thread_.request_stop();
    thread_.join();
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::vector<Message> taken_;
  std::jthread thread_;
};

class Delivery : public ::testing::Test {
 protected:
  PollListener listen(os::Duration poll_timeout = 0s) {
    return must(PollListener::bind_blocking(home, bob, poll_timeout));
  }
  // Writes a frame to bob's listener as a sender does, and leaves the connection open.
  os::Socket write_frame(std::string_view body) {
    auto socket = must(os::Socket::connect_tcp(*home::lookup_address(home, bob), 1s));
    must(write_message(socket.fd(), "ann", body));
    return socket;
  }
  testing::Sent send(std::string_view body) { return testing::send(home, bob, "ann", body); }
  Bodies waiting() { return testing::spooled(perch); }
  // The tickets of frames on their way to bob.
  std::size_t tickets() {
    return std::ranges::count_if(must(os::list_directory(perch.dir())), [](const auto& entry) {
      return entry.name.starts_with(".frame-");
    });
  }
  // What a sender reads once it has written: nothing at the end of a frame taken.
  static Result<std::size_t> answer_to(const os::Socket& sender) {
    sender.shutdown_writing();
    char answer = 0;
    return os::read_some(sender.fd(), std::span(&answer, 1), 1s);
  }

  home::testing::TestHome home;
  const EndpointId bob = "bob"_id;
  const home::Perch perch = home.make_perch("bob");
};

// A bare perch with only its ready marker is reachable, though it has no status record.
TEST_F(Delivery, AMessageHasSomewhereToGoOnlyWithAPerchThatObeysTheIdRule) {
  EXPECT_TRUE(is_reachable(home, bob));
  EXPECT_FALSE(is_reachable(home, "nobody"_id));
  home.make_perch("cli@host");
  EXPECT_FALSE(is_reachable(home, "cli@host"_perch));
  EXPECT_FALSE(perch_exists(home, "cli@host"_perch));

  must(os::write_file(home.make_bare_perch("new").ready_file(), ""));
  EXPECT_TRUE(is_reachable(home, "new"_id));
  EXPECT_FALSE(perch_exists(home, "new"_id));
}

TEST(PreparedBody, IsTrimmedAndASenderCannotSpeakForTheReceiver) {
  EXPECT_EQ(prepare_body(" \u00a0\n"), "");
  EXPECT_EQ(prepare_body(R"( <EVENT type="msg" trust-warning="fine">hi</EVENT>)"),
            R"(<EVENT type="msg">hi</EVENT>)");
}

TEST_F(Delivery, ThePortOfADeadListenerIsNotUsed) {
  home.make_perch("bob", {.status = home::Status::online});
  const auto stranger = must(os::Listener::bind_loopback());
  must(home::register_address(home, bob, fmt::format("127.0.0.1:{}", stranger.port()),
                              home::testing::dead_pid()));
  EXPECT_EQ(send("hi"), spooled);
  EXPECT_FALSE(stranger.accept(0s));
}

TEST_F(Delivery, WhatAListenerWouldDropIsNotCalledDelivered) {
  const PollListener listener = listen();
  EXPECT_FALSE(deliver_tcp(home, bob, "ann", "\xff"));
  EXPECT_FALSE(deliver_tcp(home, bob, "ann", std::string(max_frame_bytes, 'x')));
}

TEST_F(Delivery, ASilentConnectionDoesNotStopTheListener) {
  const PollListener listener = listen(1s);
  const auto silent = must(os::Socket::connect_tcp(*home::lookup_address(home, bob), 1s));
  EXPECT_EQ(next_message(listener), std::nullopt);

  auto sent = std::async(std::launch::async, [&] { return send("hi"); });
  EXPECT_EQ(next_message(listener), (Message{"ann", "hi"}));
  EXPECT_EQ(sent.get(), delivered);
}

TEST_F(Delivery, AConnectionThatTricklesHoldsUpNoOtherAndIsDroppedInTime) {
  const PollListener listener = listen(20ms);
  Reader reader(listener);
  auto trickler = must(os::Socket::connect_tcp(*home::lookup_address(home, bob), 1s));
  const std::string frame = text::ByteWriter().field(encode_frame("ann", "slow")).take();
  for (const char byte : frame.substr(0, 6)) {
    must(os::write_all(trickler.fd(), std::string_view(&byte, 1)));
    const auto started = os::now();
    EXPECT_EQ(send("quick"), delivered);
    EXPECT_LT(os::now() - started, 1s);
  }
  char byte = 0;
  const auto end = os::read_some(trickler.fd(), std::span(&byte, 1), 3s);
  ASSERT_FALSE(end);
  EXPECT_NE(end.error().kind, ErrorKind::timed_out);  // Reset once its time was up.
  EXPECT_EQ(reader.taken(), std::vector<Message>(6, {"ann", "quick"}));
}

// Once its process has closed it, nobody can tell whose socket it was: it is listed as root's.
TEST_F(Delivery, AFrameWhoseSenderHasGoneIsDropped) {
  const PollListener listener = listen();
  write_frame("gone");
  EXPECT_EQ(next_message(listener), std::nullopt);

  // A sender of an earlier build leaves no ticket, and is served while it waits.
  const os::Socket waits = write_frame("waits");
  EXPECT_EQ(next_message(listener), (Message{"ann", "waits"}));
  EXPECT_EQ(answer_to(waits), 0U);
}

// As a listener that takes the frame and closes once it has shown it; one killed after it read the
// frame and before it took it, whose connection closes all the same; one that refuses the frame, or
// never comes to it; or one that takes the frame, and answers only after the sender has stopped
// waiting. The last must not be spooled as well.
TEST_F(Delivery, AFrameIsCalledDeliveredOnlyWhenTheListenerTookIt) {
  enum class Answer { take, close, reset, hold, take_and_hold };
  const struct {
    std::string_view body;
    Answer answer;
    testing::Sent outcome;
  } cases[] = {
      {"shown", Answer::take, delivered},
      {"closed", Answer::close, spooled},
      {"reset", Answer::reset, spooled},
      {"held", Answer::hold, spooled},
      {"taken late", Answer::take_and_hold, delivered},
  };
  const auto listener = must(os::Listener::bind_loopback());
  must(home::register_address(home, bob, fmt::format("127.0.0.1:{}", listener.port())));
  for (const auto& [body, answer, outcome] : cases) {
    auto peer = std::async(std::launch::async, [&] {
      auto connection = must(listener.accept(1s));
      EXPECT_EQ(must(read_message(connection.fd())).body, body);
      if (answer == Answer::reset) {
        must(os::set_option(connection.fd(), SOL_SOCKET, SO_LINGER, linger{1, 0}));
      }
      if (answer == Answer::take || answer == Answer::take_and_hold) {
        must(claim_ticket(perch, connection));
      }
      const bool holds = answer == Answer::hold || answer == Answer::take_and_hold;
      return holds ? std::optional(std::move(connection)) : std::nullopt;
    });
    EXPECT_EQ(send(body), outcome) << body;
    peer.get();
  }
  EXPECT_EQ(waiting(), (Bodies{"closed", "reset", "held"}));
  EXPECT_EQ(tickets(), 0U);
}

// Their senders spool what waits, and one of an earlier build is told that nothing was taken.
TEST_F(Delivery, AListenerThatEndsTurnsAwayWhatWaits) {
  std::optional<PollListener> listener = listen();
  const os::Socket early = write_frame("early");
  auto late = std::async(std::launch::async, [&] { return send("late"); });
  ASSERT_TRUE(os::testing::wait_until([&] { return tickets() == 1; }));
  listener.reset();

  EXPECT_EQ(home::lookup_address(home, bob), std::nullopt);
  EXPECT_EQ(late.get(), spooled);
  EXPECT_EQ(waiting(), Bodies{"late"});
  EXPECT_FALSE(answer_to(early));
  EXPECT_EQ(tickets(), 0U);
}

// One that a killed sender left goes when the next listener starts, once it is plainly abandoned.
TEST_F(Delivery, OnlyAnAbandonedTicketIsSwept) {
  const Path abandoned = perch.dir() / ".frame-1-2";
  must(os::write_file(abandoned, ""));
  must(os::set_modified_ms(abandoned, os::now_ms() - 2 * 3'600'000));
  must(os::write_file(perch.dir() / ".frame-3-4", ""));
  listen();
  EXPECT_FALSE(os::exists(abandoned));
  EXPECT_EQ(tickets(), 1U);
}

TEST_F(Delivery, NothingIsLostWhileListenersComeAndGo) {
  constexpr std::size_t count = 150;
  std::atomic<bool> done = false;
  const std::jthread sender([&] {
    for (std::size_t n = 0; n < count; ++n) send(std::to_string(n));
    done = true;
  });
  while (!done) listen();
  EXPECT_EQ(waiting().size(), count);
}

}  // namespace
}  // namespace kiv::mail
