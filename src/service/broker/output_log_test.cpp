#include "service/broker/output_log.h"

#include <functional>

#include "base/os/testing/fake_clock.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/ipc/net_messages.h"
#include "service/broker/stall_evicts.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using os::testing::must;
using os::testing::patience;
using os::testing::wait_until;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// A connection, seen from both ends.
class Peer {
 public:
  explicit Peer(os::Duration write_bound = patience)
      : Peer(must(os::Socket::pair()), write_bound) {}

  // Ends the outbox, and gives what it wrote: "7" for a chunk, "sync 7", or a kind.
  Lines heard_from(const std::shared_ptr<Outbox>& outbox) {
    outbox->close();
    const long owners = outbox.use_count();
    outbox->start();
    Lines heard;
    // The writer holds the outbox until its last word is written.
    for (bool ended = false; !ended;) {
      ended = outbox.use_count() <= owners;
      while (auto frame = far_.read_frame(1ms)) heard.push_back(describe(*frame));
    }
    return heard;
  }

  // What a started outbox writes, up to that.
  Lines hear_until(std::string_view last) {
    Lines heard;
    while (heard.empty() || heard.back() != last) {
      ipc::Envelope frame = must(far_.read_frame(patience));
      heard.push_back(describe(frame));
    }
    return heard;
  }

  Conn conn;
  std::string repaint;

 private:
  Peer(std::pair<os::Socket, os::Socket> ends, os::Duration write_bound)
      : conn(std::make_shared<ipc::BrokerConn>(std::move(ends.first), write_bound)),
        far_(std::move(ends.second)) {}

  std::string describe(ipc::Envelope& frame) {
    if (frame.is<ipc::NetStreamOutputLapsed>()) {
      return fmt::format("lapsed {}", must(frame.take<ipc::NetStreamOutputLapsed>()).next_seq);
    }
    if (!frame.is<ipc::OutputEvent>()) return frame.kind;
    const auto output = must(frame.take<ipc::OutputEvent>());
    if (output.sync) repaint = output.data;
    return fmt::format("{}{}", output.sync ? "sync " : "", output.seq);
  }

  ipc::FrameStream far_;
};

struct OutputLogTest : ::testing::Test {
  void append(std::size_t count) {
    while (count-- > 0) log.append("x");
  }

  void resize(terminal::Size size) {
    ASSERT_TRUE(log.begin_resize(size, 0s));
    log.settle_resize(0s, 0s);
    log.commit_resize();
  }

  os::testing::FakeClock clock;
  OutputLog log{7, {4, 10}, /*ring_bound=*/4, clock};
  Peer controller;
  Peer viewer;
};

TEST_F(OutputLogTest, ANewcomerIsReplayedWhatItLacksOrElseRepainted) {
  const auto backlog = [&](std::uint64_t from_seq) {
    return controller.heard_from(
        log.become_controller({.conn = controller.conn, .from_seq = from_seq}));
  };
  EXPECT_EQ(backlog(0), Lines{});
  append(6);
  EXPECT_EQ(backlog(0), Lines{"sync 5"});
  EXPECT_EQ(backlog(4), (Lines{"4", "5"}));
  EXPECT_EQ(backlog(2), (Lines{"2", "3", "4", "5"}));
  EXPECT_EQ(backlog(1), Lines{"sync 5"}) << "older than the ring";
  EXPECT_EQ(backlog(6), Lines{});

  resize({5, 10});
  append(1);
  EXPECT_EQ(backlog(5), Lines{"sync 6"}) << "drawn for another size";
  EXPECT_EQ(backlog(6), Lines{"6"});
  EXPECT_EQ(log.delivered_watermark(), 7);
  EXPECT_EQ(log.output_since(5), "xx");
}

TEST_F(OutputLogTest, TheRingIsBoundedInBytesAsWellAsInChunks) {
  OutputLog wide{7, {4, 10}, /*ring_bound=*/4096, clock};
  const std::size_t read = 8192;  // The most that one read of a terminal gives.
  const std::size_t reads = ring_bytes_bound / read + 40;
  for (std::size_t at = 0; at < reads; ++at) wide.append(std::string(read, 'x'));
  EXPECT_EQ(wide.output_since(0).size(), ring_bytes_bound);

  const auto backlog = [&](std::uint64_t from_seq) {
    return controller.heard_from(
        wide.become_controller({.conn = controller.conn, .from_seq = from_seq}));
  };
  const std::uint64_t first_kept = reads - ring_bytes_bound / read;
  EXPECT_EQ(backlog(first_kept - 1), Lines{fmt::format("sync {}", reads - 1)});
  EXPECT_EQ(backlog(reads - 2), (Lines{std::to_string(reads - 2), std::to_string(reads - 1)}));

  wide.append(std::string(ring_bytes_bound + 1, 'y'));
  EXPECT_EQ(wide.output_since(0).size(), ring_bytes_bound + 1) << "the newest is kept whole";
  EXPECT_EQ(backlog(reads), Lines{std::to_string(reads)});
}

TEST_F(OutputLogTest, TheRingKeepsAMinuteOfOutputAndAlwaysTheNewest) {
  OutputLog slow{7, {4, 10}, /*ring_bound=*/4096, clock};
  const auto backlog = [&](std::uint64_t from_seq) {
    return controller.heard_from(
        slow.become_controller({.conn = controller.conn, .from_seq = from_seq}));
  };
  for (int chunk = 0; chunk < 3; ++chunk) slow.append("a");
  clock.advance(30s);
  slow.append("b");
  clock.advance(31s);
  slow.append("c");
  EXPECT_EQ(slow.output_since(0), "bc");
  EXPECT_EQ(backlog(2), Lines{"sync 4"}) << "older than a minute";
  EXPECT_EQ(backlog(3), (Lines{"3", "4"}));

  clock.advance(10min);
  EXPECT_EQ(backlog(3), (Lines{"3", "4"})) << "nothing is dropped while nothing comes";
  slow.append("d");
  EXPECT_EQ(slow.output_since(0), "d");
  EXPECT_EQ(backlog(5), Lines{"5"});
  EXPECT_EQ(backlog(4), Lines{"sync 5"});
}

TEST_F(OutputLogTest, AWatchFindsATextShownAfterItWasMadeHoweverMuchFollows) {
  using Seen = OutputLog::Watch::Seen;
  const std::string flood(ring_bytes_bound + 1, 'x');
  // Each step appends a chunk, or tells the watch its text where it begins with '?'.
  const struct {
    const char* name;
    std::vector<std::string> steps;
    Seen seen;
  } cases[] = {
      {"within a chunk", {"?hello", "say hello there"}, Seen::text},
      {"across three chunks", {"?hello", "he", "l", "lo!"}, Seen::text},
      {"of the longest, its last byte alone after a long chunk",
       {"?abcdefgh", "0123456789abcdefg", "h"},
       Seen::text},
      {"then more than the ring keeps", {"?hello", "hello", flood, flood}, Seen::text},
      {"nothing at all", {"?hello"}, Seen::nothing},
      {"else only", {"?hello", "help", "lo"}, Seen::other},
      {"grown after part of it was shown", {"?ab", "a", "b", "?abc", "c"}, Seen::text},
      {"grown after the whole of its first part", {"?ab", "ab", "?abc", "d"}, Seen::other},
  };
  for (const auto& c : cases) {
    OutputLog wide{7, {4, 10}, /*ring_bound=*/4, clock};
    wide.append("hello");  // Before the watch: not of what is looked for.
    OutputLog::Watch watch(wide, 8);
    for (const std::string& step : c.steps) {
      if (step.starts_with('?')) {
        watch.seek(step.substr(1));
      } else {
        wide.append(step);
      }
    }
    EXPECT_EQ(watch.await(0s), c.seen) << c.name;
  }
}

TEST_F(OutputLogTest, AControllerThatFallsBehindSeesTheGapAndIsLostAfterFiveSeconds) {
  const auto outbox = log.become_controller({.conn = controller.conn});
  append(Outbox::controller_capacity + 10);
  clock.advance(4999ms);
  EXPECT_EQ(log.append("x").lost_controller, nullptr);
  clock.advance(1ms);
  EXPECT_EQ(log.append("x").lost_controller, outbox);

  const Lines heard = controller.heard_from(outbox);
  ASSERT_EQ(heard.size(), Outbox::controller_capacity);
  EXPECT_THAT(std::span(heard).last(2), ElementsAre("4094", "4107"));
  EXPECT_EQ(log.delivered_watermark(), 4095) << "it stops at the gap";
}

TEST_F(OutputLogTest, AViewerThatFallsBehindIsEvictedAndToldSo) {
  const auto slow = log.add_viewer({.conn = viewer.conn, .by = "far"});
  append(Outbox::viewer_capacity);
  EXPECT_THAT(log.attachment().viewer_nodes, ElementsAre("far"));
  EXPECT_TRUE(log.append("x").viewers_evicted);
  EXPECT_EQ(log.attachment(), Attachment{});
  const Lines heard = viewer.heard_from(slow);
  EXPECT_THAT(std::span(heard).last(2), ElementsAre("255", "viewer_evicted"));

  const auto leaving = log.add_viewer({.conn = viewer.conn});
  EXPECT_EQ(log.remove_viewers(viewer.conn), 1);
  EXPECT_EQ(viewer.heard_from(leaving), (Lines{"size", "sync 256"}));
}

TEST_F(OutputLogTest, ANoticeThatFindsNoRoomInTimeIsWrittenAheadOfTheQueue) {
  const auto outbox = log.add_viewer({.conn = viewer.conn});
  append(Outbox::viewer_capacity);
  outbox->enqueue_bounded(ipc::ExitEvent{}, 1ms);
  EXPECT_EQ(viewer.heard_from(outbox).front(), "exit");
}

TEST_F(OutputLogTest, AReplacedControllerGetsNoMoreOutputButStillItsNotices) {
  const auto first = log.become_controller({.conn = controller.conn});
  append(2);
  first->offer({ipc::Frame("notice")});
  first->mark_revoked("far");
  log.become_controller({.conn = controller.conn, .from_seq = 1});
  EXPECT_EQ(controller.heard_from(first), (Lines{"notice", "displaced"}));
  EXPECT_EQ(log.delivered_watermark(), 0);
}

TEST_F(OutputLogTest, AResizeHoldsOutputAndDrawsEachPartAtItsOwnSize) {
  const auto to_controller = log.become_controller({.conn = controller.conn});
  const auto to_viewer = log.add_viewer({.conn = viewer.conn});
  ASSERT_TRUE(log.begin_resize({4, 20}, 0s));
  EXPECT_FALSE(log.begin_resize({9, 9}, 0s));
  log.append("0123456789old\a\r\n");
  EXPECT_TRUE(log.settle_resize(1ms, patience));
  log.append("0123456789new");
  log.commit_resize();

  EXPECT_EQ(controller.heard_from(to_controller), Lines{"sync 1"});
  EXPECT_EQ(viewer.heard_from(to_viewer), (Lines{"size", "size", "sync 1"}));
  EXPECT_THAT(viewer.repaint, Not(HasSubstr("0123456789old")));
  EXPECT_THAT(viewer.repaint, HasSubstr("0123456789new"));
  EXPECT_TRUE(viewer.repaint.ends_with('\a'));
}

TEST_F(OutputLogTest, OneWhoJoinsDuringAResizeGetsWhatWasHeldAsNews) {
  log.append("drawn");
  ASSERT_TRUE(log.begin_resize({4, 20}, 0s));
  log.append("held");
  const auto to_viewer = log.add_viewer({.conn = viewer.conn});
  log.commit_resize();

  EXPECT_EQ(viewer.heard_from(to_viewer), (Lines{"size", "sync 0", "size", "sync 1"}));
  EXPECT_THAT(viewer.repaint, HasSubstr("drawnheld"));
}

TEST_F(OutputLogTest, ARepaintAndTheOutputAfterItMakeTheScreenWhereverTheyMeet) {
  const std::string output =
      "a\x1b[3\n1;1mé漢\x1b]2;title\a\x1b(Bb\x1bP" + std::string(1030, 'q') + "\x1b\\\x1b[2;3Hc";
  terminal::ScreenGrid whole(4, 10);
  whole.advance(output);

  for (std::size_t cut = 1; cut < output.size();
       cut += output[cut + 1] == 'q' && cut < 1000 ? 97 : 1) {
    OutputLog cut_log{7, {4, 10}, /*ring_bound=*/4, clock};
    for (const char byte : output.substr(0, cut)) cut_log.append({&byte, 1});
    viewer.heard_from(cut_log.add_viewer({.conn = viewer.conn}));
    terminal::ScreenGrid joined(4, 10);
    joined.advance(viewer.repaint + output.substr(cut));
    ASSERT_EQ(joined.render_repaint(), whole.render_repaint()) << "cut at " << cut;
  }
}

// Nobody is sent the output of a resize but its closing repaint, so that must show all of it: the
// end of a flood may be the last that the program ever prints.
TEST_F(OutputLogTest, OutputPastTheHoldOfAResizeIsStillDrawn) {
  const auto to_viewer = log.add_viewer({.conn = viewer.conn});
  ASSERT_TRUE(log.begin_resize({4, 20}, 0s));
  EXPECT_FALSE(log.settle_resize(1s, 1ms));
  log.append(std::string(ResizeTransition::hold_limit - 13, '\r') + "\a");
  log.append("past the hold");
  log.append("0123456789end");
  log.abort_resize();

  EXPECT_EQ(viewer.heard_from(to_viewer), (Lines{"size", "sync 2"}));
  EXPECT_THAT(viewer.repaint,
              AllOf(HasSubstr("past the h"), HasSubstr("old0123456"), HasSubstr("789end")));
  EXPECT_TRUE(viewer.repaint.ends_with('\a'));
  EXPECT_EQ(log.cursor(), (terminal::CursorPosition{3, 7}));
}

// The road of a seat's live output past its connection, as the stream of a remote attachment is.
struct Road : OutputGrant {
  bool take(const ipc::OutputEvent& chunk) override {
    if (refuses) return false;
    taken.push_back(chunk.seq);
    return true;
  }
  ipc::Frame lapsed(std::uint64_t next_seq) const override {
    return ipc::NetStreamOutputLapsed{1, next_seq};
  }

  std::vector<std::uint64_t> taken;
  bool refuses = false;
};

TEST_F(OutputLogTest, AGrantTakesOnlyLiveOutputAndLapsesAheadOfAnythingElse) {
  const ipc::Frame granted(ipc::NetStreamOutputGranted{1, true});
  struct End {
    std::string name;
    std::function<void(OutputLog&, Road&, const std::shared_ptr<Outbox>&)> cause;
    std::string heard_last;  // Of what the cause brings.
    std::uint64_t watermark;
  };
  const End ends[] = {
      {"refused", [](OutputLog& log, Road& road, auto&) { road.refuses = true, log.append("x"); },
       "4", 5},
      {"withdrawn",
       [&](OutputLog& log, Road&, auto& outbox) {
         EXPECT_TRUE(log.withdraw_output(outbox->conn()));
       },
       "lapsed 4", 4},
      {"resized",
       [](OutputLog& log, Road&, auto&) {
         ASSERT_TRUE(log.begin_resize({5, 10}, 0s));
         log.settle_resize(0s, 0s);
         log.commit_resize();
       },
       "sync 3", 4},
      {"noticed", [](OutputLog&, Road&, auto& outbox) { outbox->offer({ipc::Frame("notice")}); },
       "notice", 4},
      {"detached",
       [](OutputLog& log, Road&, auto& outbox) {
         log.remove_controller();
         log.remove_viewers(outbox->conn());
       },
       "lapsed 4", 4},
  };
  for (const bool as_viewer : {false, true}) {
    for (const auto& [end, cause, heard_last, watermark] : ends) {
      SCOPED_TRACE(fmt::format("{} {}", as_viewer ? "viewer" : "controller", end));
      OutputLog log{7, {4, 10}, /*ring_bound=*/4, clock};
      log.append("ab");
      log.append("c");
      Peer seat;
      const Subscriber subscriber{.conn = seat.conn};
      const auto outbox =
          as_viewer ? log.add_viewer(subscriber) : log.become_controller(subscriber);
      outbox->start();
      const auto road = std::make_shared<Road>();
      EXPECT_FALSE(log.grant_output(controller.conn, road, 2, granted)) << "it holds no seat";
      ASSERT_TRUE(wait_until([&] { return log.grant_output(seat.conn, road, 2, granted); }));
      EXPECT_FALSE(outbox->grant(road, 1, granted)) << "it was offered more";
      log.append("d");
      log.append("e");
      cause(log, *road, outbox);
      Lines heard = seat.hear_until(heard_last);
      if (as_viewer) heard.erase(heard.begin());
      ASSERT_GE(heard.size(), 3);
      EXPECT_EQ(
          Lines(heard.begin(), heard.begin() + 3),
          (Lines{"sync 1", std::string(ipc::NetStreamOutputGranted::frame_kind), "lapsed 4"}));
      EXPECT_EQ(road->taken, (std::vector<std::uint64_t>{2, 3}));
      if (end != "detached") {
        log.append("f");
        EXPECT_EQ(seat.hear_until(end == "refused" ? "5" : "4").back(),
                  end == "refused" ? "5" : "4");
      }
      if (!as_viewer) {
        EXPECT_EQ(log.delivered_watermark(), watermark + (end != "detached"));
      }
    }
  }
}

TEST_F(OutputLogTest, AWriteThatOverrunsItsBoundIsCountedAndCostsTheSeat) {
  const Peer frozen(200ms);
  const std::uint64_t before = stall_evicts().count;
  const auto outbox = log.become_controller({.conn = frozen.conn});
  EXPECT_FALSE(outbox->write_stalled(os::now() + 1h, 1s));
  outbox->start();
  log.append(std::string(1 << 20, '\r'));

  ASSERT_TRUE(wait_until([&] { return stall_evicts().count == before + 1; }));
  EXPECT_EQ(log.append("x").lost_controller, outbox);
}

}  // namespace
}  // namespace kiv::broker
