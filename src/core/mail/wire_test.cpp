#include "core/mail/wire.h"

#include <thread>

#include "base/os/socket.h"
#include "base/os/testing/results.h"

namespace kiv::mail {
namespace {

using namespace std::literals;
using os::testing::FailsWith;
using os::testing::must;

Result<Message> read_from(std::string_view bytes) {
  const auto [writer, reader] = must(os::Socket::pair());
  must(os::write_all(writer.fd(), bytes));
  writer.shutdown_writing();
  return read_message(reader.fd());
}

TEST(Wire, TheFormIsFixed) {
  const auto [writer, reader] = must(os::Socket::pair());
  must(write_message(writer.fd(), "ab", "xyz"));
  writer.shutdown_writing();
  const std::string frame = must(os::read_to_end(reader.fd()));
  EXPECT_EQ(frame, "\0\0\0\x09\0\0\0\2abxyz"s);
  EXPECT_EQ(must(read_from(frame)), (Message{"ab", "xyz"}));
  EXPECT_EQ(must(read_from("\0\0\0\4\0\0\0\0"s)), Message{});
}

TEST(Wire, RefusesDamagedFrames) {
  const std::pair<std::string, const char*> cases[] = {
      {"\0\0"s, "failed to fill whole buffer"},
      {"\1\0\0\0"s, "failed to fill whole buffer"},
      {"\1\0\0\1"s, "Message too large: 16777217 bytes"},
      {"\0\0\0\0"s, "frame shorter than the 4-byte from-length prefix"},
      {"\0\0\0\5\0\0\0\2x"s, "from-length prefix overruns the frame"},
      {"\0\0\0\6\0\0\0\1\xc3\xa9"s, "invalid UTF-8 from index 0"},
  };
  for (const auto& [bytes, error] : cases) EXPECT_EQ(read_from(bytes).error().text, error);
}

TEST(Wire, CarriesTheLargestFrame) {
  const auto ends = must(os::Socket::pair());
  const Message largest{"a", std::string(max_frame_bytes - 5, 'x')};
  EXPECT_TRUE(fits_a_frame(largest.from, largest.body));
  EXPECT_FALSE(fits_a_frame("ab", largest.body));
  const std::jthread writer([&] { must(write_message(ends.first.fd(), "a", largest.body, 1min)); });
  EXPECT_TRUE(must(read_message(ends.second.fd(), 1min)) == largest);
}

TEST(Wire, NeitherSideWaitsForGood) {
  const auto [writer, reader] = must(os::Socket::pair());
  EXPECT_THAT(read_message(reader.fd(), 10ms), FailsWith(ErrorKind::timed_out));
  EXPECT_THAT(write_message(writer.fd(), "a", std::string(8 << 20, 'x'), 10ms),
              FailsWith(ErrorKind::timed_out));
  EXPECT_THAT(read_message(reader.fd(), 10ms), FailsWith(ErrorKind::timed_out));
}

}  // namespace
}  // namespace kiv::mail
