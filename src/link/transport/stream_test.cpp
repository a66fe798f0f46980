#include "link/transport/stream.h"

#include <future>
#include <map>

#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "link/transport/ready_queue.h"
#include "link/transport/testing/connected_pair.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;

template <class Half>
void drop(Half& half) {
  const Half gone = std::move(half);
}

// Writes until the stream takes no more, and gives how much it took.
std::size_t fill_up(const SendHalf& send) {
  const std::string block(max_chunk, 'x');
  std::size_t total = 0;
  while (total < (64 << 20) && send.write_all(block, 100ms)) total += block.size();
  return total;
}

// Both kinds of stream keep the same contract.
class AnyStream : public ::testing::TestWithParam<std::string_view> {
 protected:
  std::pair<Stream, Stream> open() {
    if (GetParam() == "loopback") return loopback_pair();
    if (!pair_) pair_.emplace();
    Stream opened = must(pair_->ends.accepted.open_bi(patience));
    must(opened.send.write_all("!", patience));
    Stream accepted = must(pair_->ends.dialed.accept_bi(patience));
    must(accepted.recv.read_exact(1, patience));
    return {std::move(opened), std::move(accepted)};
  }

 private:
  std::optional<testing::ConnectedPair> pair_;
};

INSTANTIATE_TEST_SUITE_P(, AnyStream, ::testing::Values("loopback", "quic"),
                         [](const auto& kind) { return std::string(kind.param); });

TEST_P(AnyStream, HalfClosesAndStillAnswers) {
  const auto [here, there] = open();
  EXPECT_THAT(there.recv.read(10ms), FailsWith(ErrorKind::timed_out));
  must(here.send.write_all("ques", patience));
  must(here.send.write_last("tion", patience));
  EXPECT_THAT(here.send.write_all("more", patience), FailsWith(ErrorKind::broken_pipe));

  EXPECT_EQ(there.recv.read_exact(3, patience), "que");
  EXPECT_EQ(there.recv.read_to_end(5, patience), "stion");
  EXPECT_EQ(there.recv.read(0s), "");
  must(there.send.write_all("answer", patience));
  must(there.send.finish());
  EXPECT_THAT(here.recv.read_exact(SIZE_MAX, patience), FailsWith(ErrorKind::unexpected_eof));
}

TEST_P(AnyStream, RefusesToReadPastALimit) {
  const auto [here, there] = open();
  must(here.send.write_last("12345", patience));
  EXPECT_THAT(there.recv.read_to_end(4, patience), FailsWith(ErrorKind::invalid_data));
}

TEST_P(AnyStream, TellsAResetFromAnEnd) {
  auto [here, there] = open();
  must(here.send.write_all("cut", patience));
  here.send.reset();
  drop(here.send);
  EXPECT_THAT(there.recv.read_to_end(9, patience), FailsWith(ErrorKind::connection_reset));

  must(there.send.write_all("whole", patience));
  drop(there.send);
  EXPECT_EQ(here.recv.read_to_end(9, patience), "whole");
}

TEST_P(AnyStream, APausedReaderPausesOnlyItsOwnWriter) {
  const auto [here, there] = open();
  const std::size_t written = fill_up(here.send);
  EXPECT_LT(written, 2 << 20);

  const auto [other_here, other_there] = open();
  must(other_here.send.write_all("past", patience));
  EXPECT_EQ(other_there.recv.read(patience), "past");

  // A write that timed out may have queued a part.
  must(here.send.finish());
  EXPECT_GE(must(there.recv.read_to_end(SIZE_MAX, patience)).size(), written);
}

TEST_P(AnyStream, AWaitingWriterFailsWhenTheReaderGoes) {
  auto [here, there] = open();
  fill_up(here.send);
  auto written = std::async(std::launch::async, [&send = here.send] {
    return send.write_all(std::string(8 << 20, 'x'), patience);
  });
  drop(there.recv);
  EXPECT_THAT(written.get(), FailsWith(ErrorKind::broken_pipe));
  EXPECT_TRUE(here.send.finish());
}

TEST_P(AnyStream, CoalescesReads) {
  const auto [here, there] = open();
  for (std::size_t i = 0; i < max_chunk / 4; ++i) must(here.send.write_all("abcd", patience));
  must(here.send.finish());
  // On one connection, a later stream does not get far ahead.
  const auto [later_here, later_there] = open();
  auto written = std::async(std::launch::async, [&send = later_here.send] {
    return send.write_last(std::string(4 << 20, 'x'), patience);
  });
  for (std::string chunk = "?"; !chunk.empty(); chunk = must(later_there.recv.read(patience))) {
    EXPECT_LE(chunk.size(), max_chunk);
  }
  EXPECT_EQ(must(there.recv.read(patience)).size(), max_chunk);
}

TEST_P(AnyStream, KeepsEachWriteWhole) {
  constexpr std::size_t size = 3 << 20;
  const auto [here, there] = open();
  const auto write = [&send = here.send](char letter) {
    return std::async(std::launch::async, [&send, letter] {
      must(send.write_all(std::string(size, letter), patience));
    });
  };
  const auto writers = {write('a'), write('b')};
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const std::string bytes = must(there.recv.read_exact(size, patience));
    EXPECT_EQ(bytes.find_first_not_of(bytes[0]), std::string::npos);
  }
}

// A writer that must not wait writes all or nothing.
TEST_P(AnyStream, TriesAWriteWholeOrNotAtAll) {
  auto [here, there] = open();
  const std::size_t taken = fill_up(here.send);
  EXPECT_FALSE(must(here.send.try_write("late", max_chunk * 1024)));
  EXPECT_EQ(must(there.recv.read_exact(taken, patience)).size(), taken);
  ASSERT_TRUE(os::testing::wait_until([&] { return must(here.send.try_write("ab", 0)); }));
  EXPECT_FALSE(GetParam() == "loopback" && must(here.send.try_write("cd", 0)));
  EXPECT_TRUE(must(here.send.try_write("ef", 2)));
  must(here.send.finish());
  const std::string rest = must(there.recv.read_to_end(16, patience));
  EXPECT_TRUE(rest == "abef" || rest == "abcdef") << rest;
  drop(there.recv);
  EXPECT_THAT(here.send.try_write("gone", 0), FailsWith(ErrorKind::broken_pipe));
}

TEST_P(AnyStream, OneThreadReadsManyByTheirTokens) {
  const auto queue = must(ReadyQueue::create());
  const std::string early(max_chunk / 2, 'e');
  std::map<std::uint64_t, std::pair<Stream, Stream>> streams;
  for (std::uint64_t id = 0; id < 20; ++id) {
    const auto& [here, there] = streams.emplace(id, open()).first->second;
    must(here.send.write_all(early, patience));
    there.recv.notify(queue, id);
  }
  auto writer = std::async(std::launch::async, [&] {
    for (const auto& [id, ends] : streams) {
      must(ends.first.send.write_last(std::string(id * 10'000, 'l'), patience));
    }
  });

  std::map<std::uint64_t, std::size_t> sizes;
  for (std::set<std::uint64_t> ended; ended.size() < streams.size();) {
    const auto ready = queue->take(patience);
    ASSERT_FALSE(ready.empty());
    for (const std::uint64_t id : ready) {
      const auto chunk = streams.at(id).second.recv.read(0s);
      if (chunk) sizes[id] += chunk->size();
      if (chunk == "") ended.insert(id);
    }
  }
  writer.get();
  for (const auto& [id, size] : sizes) EXPECT_EQ(size, early.size() + id * 10'000);
}

}  // namespace
}  // namespace kiv::transport
