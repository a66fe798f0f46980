/*
 * Exercises frames over connected pairs of streams, where far mostly writes and near reads. Whole
 * frames go through FrameStream, while the helper write_raw puts chosen bytes on the socket, to
 * split a frame or to send one that is malformed. A frame too big for the socket to hold is
 * written from a second thread, since it goes out only as the other end reads. Those threads are
 * declared after the streams, so they are joined before the streams are destroyed.
 */
#include "link/ipc/frame_stream.h"

#include <thread>
#include <tuple>

#include "base/os/testing/wait_until.h"
#include "link/ipc/net_messages.h"
#include "link/ipc/raw_frames.h"
#include "link/ipc/session_messages.h"
#include "link/ipc/testing/streams.h"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::patience;
using ::testing::HasSubstr;

// The prefix 0x33 is 51, the length of the JSON without the prefix. Equal data pointers show that
// the copy in the vector shares the bytes rather than repeating them.
TEST(Frame, IsEncodedOnceAndShared) {
  const Frame ping("ping");
  EXPECT_EQ(ping.bytes(), std::string("\0\0\0\x33", 4) +
                              R"({"protocol_version":1,"kind":"ping","payload":null})");
  const std::vector<Frame> queue{ping};
  EXPECT_EQ(queue[0].bytes().data(), ping.bytes().data());
}

// Every read but the last two meets an incomplete frame, beginning with no bytes at all, and has
// to keep what came so far.
TEST(FrameStream, LosesNothingWhenAReadTimesOutAtAnyByte) {
  auto [near, far] = stream_pair();
  const Frame frame = ResizeReq{7, 24, 80};
  for (const char& byte : frame.bytes()) {
    EXPECT_THAT(near.read_frame(0s), FailsWith(ErrorKind::timed_out));
    write_raw(far, {&byte, 1});
  }
  // Still a frame, despite an unknown member, another order, version 7, no payload and a space at
  // the end.
  write_raw(far, framed(R"({"x":1,"kind":"ping","protocol_version":7} )"));
  EXPECT_EQ(must(must(near.read_frame(0s)).take<ResizeReq>()).cols, 80);
  // The read that fetched the last byte of the first frame took in the second as well, so no
  // further look at the socket is needed.
  EXPECT_TRUE(near.has_frame());
  EXPECT_TRUE(must(near.read_frame(0s)).payload.is_null());
  EXPECT_FALSE(near.has_frame());
}

// The frame is well delimited and only its content is refused, so it is consumed and the next one
// reads normally.
TEST(FrameStream, RefusesARepeatedMemberInAPayloadAndReadsOn) {
  auto [near, far] = stream_pair();
  write_raw(far, framed(R"({"protocol_version":1,"kind":"kill",)"
                        R"("payload":{"session_id":1,"session_id":2}})"));
  ASSERT_TRUE(far.write_frame(KillReq{3}));
  EXPECT_THAT(near.read_frame(), FailsWith(ErrorKind::invalid_data));
  EXPECT_EQ(must(must(near.read_frame()).take<KillReq>()).session_id, 3);
}

// The bytes include a zero, one that is not valid UTF-8 and an escape sequence, none of which may
// be altered. The largest operation id shows that all eight bytes of the number arrive.
TEST(FrameStream, CarriesASessionsBytesAsTheyAreInRawFrames) {
  auto [near, far] = stream_pair();
  const std::string bytes("\0\xff\x1b[A\n", 6);
  const KeysReq keys{7, bytes, {UINT64_MAX, Minter::rc}, /*ack=*/true};
  const OutputEvent output{7, 41, bytes, /*sync=*/true};
  const Frame frames[] = {raw_frame(keys), raw_frame(output)};
  // 18 bytes of header and 6 of keys make 0x18, after the mark in the top bit. The fifth byte is
  // the letter.
  EXPECT_EQ(frames[0].bytes().substr(0, 5), std::string("\x80\0\0\x18k", 5));
  for (const Frame& frame : frames) ASSERT_TRUE(far.write_frame(frame));
  ASSERT_TRUE(far.write_frame(ResizeReq{7, 24, 80}));

  Envelope read = must(near.read_frame(0s));
  ASSERT_EQ(read.kind, "keys");
  const KeysReq got = must(keys_of(*std::move(read.raw)));
  EXPECT_EQ(
      std::tuple(got.session_id, got.bytes, got.operation.op_id, got.operation.minter, got.ack),
      std::tuple(keys.session_id, bytes, UINT64_MAX, Minter::rc, true));
  read = must(near.read_frame(0s));
  ASSERT_EQ(read.kind, "output");
  // The wrong decoder is given the body without a move, so it is still whole for the right one
  // below.
  EXPECT_THAT(keys_of(*read.raw), FailsWith(ErrorKind::invalid_data));
  const OutputEvent shown = must(output_of(*std::move(read.raw)));
  EXPECT_EQ(std::tuple(shown.session_id, shown.seq, shown.data, shown.sync),
            std::tuple(7, 41, bytes, true));
  EXPECT_EQ(must(must(near.read_frame(0s)).take<ResizeReq>()).rows, 24);
}

// Each way with and without what is optional, and a frame of another kind or of a flag that
// means nothing refused.
TEST(FrameStream, CarriesAStreamsBytesAsTheyAreInRawFrames) {
  auto [near, far] = stream_pair();
  const std::string bytes("\0\xff{\"kind\":\"input\"}\n", 18);
  // The middle case sends no bytes and an operation id of 0, which must come back as 0 and not as
  // absent, unlike in the first case.
  const NetStreamSendReq sends[] = {
      {.stream_id = 9, .data = bytes},
      {.stream_id = 9, .data = "", .op_id = 0, .minter = Minter::rc, .finish = true},
      {.stream_id = UINT64_MAX, .data = bytes, .op_id = UINT64_MAX, .minter = Minter::wake},
  };
  for (const NetStreamSendReq& send : sends) {
    ASSERT_TRUE(far.write_frame(raw_frame(send)));
    Envelope read = must(near.read_frame(0s));
    ASSERT_EQ(read.kind, "net-stream-send");
    EXPECT_THAT(stream_data_of(*read.raw), FailsWith(ErrorKind::invalid_data));
    const NetStreamSendReq got = must(stream_send_of(*std::move(read.raw)));
    EXPECT_EQ(std::tuple(got.stream_id, got.data, got.op_id, got.minter, got.finish),
              std::tuple(send.stream_id, send.data, send.op_id, send.minter, send.finish));
  }
  ASSERT_TRUE(far.write_frame(raw_frame(NetStreamData{9, 41, bytes})));
  Envelope read = must(near.read_frame(0s));
  ASSERT_EQ(read.kind, "net-stream-data");
  const NetStreamData chunk = must(stream_data_of(*std::move(read.raw)));
  EXPECT_EQ(std::tuple(chunk.stream_id, chunk.seq, chunk.data), std::tuple(9, 41, bytes));

  // A bare 18-byte body: the letter, eight zero bytes of id, a number of which only the lowest
  // byte is set, and the flags.
  const auto header = [](char letter, std::uint8_t flags, std::uint8_t number) {
    return std::string(1, letter) + std::string(8, '\0') + std::string(7, '\0') +
           static_cast<char>(number) + static_cast<char>(flags);
  };
  // The letters are known and the length is enough, so read_frame accepts each of these. The
  // refusal has to come from the decoder of that kind, which looks at the flags and the number.
  for (const std::string& body :
       {header('s', 0x01, 0), header('s', 0x00, 3), header('s', 0x47, 1), header('k', 0x40, 0),
        header('d', 0x01, 0), header('o', 0x02, 0)}) {
    write_raw(far, raw_framed(body));
    read = must(near.read_frame(0s));
    if (read.kind == "keys") {
      EXPECT_THAT(keys_of(*read.raw), FailsWith(ErrorKind::invalid_data));
    } else if (read.kind == "output") {
      EXPECT_THAT(output_of(*read.raw), FailsWith(ErrorKind::invalid_data));
    } else if (read.kind == "net-stream-data") {
      EXPECT_THAT(stream_data_of(*read.raw), FailsWith(ErrorKind::invalid_data));
    } else {
      // Byte 16 is the low byte of the number, and adding 0 prints it as an integer rather than a
      // character.
      EXPECT_THAT(stream_send_of(*read.raw), FailsWith(ErrorKind::invalid_data)) << body[16] + 0;
    }
  }
  // The header counts towards the limit, which leaves 16777216 - 18 = 16777198 bytes of data. One
  // byte more is refused before anything is written, so the same stream can carry the largest
  // frame next.
  const std::string largest(max_frame_size - 18, 'x');
  EXPECT_THAT(far.write_frame(raw_frame(NetStreamSendReq{.stream_id = 9, .data = largest + 'x'})),
              FailsWith(ErrorKind::invalid_data));
  const std::jthread writer(
      [&] { EXPECT_TRUE(far.write_frame(raw_frame(NetStreamData{9, 0, largest}))); });
  EXPECT_EQ(must(stream_data_of(*must(near.read_frame(patience)).raw)).data.size(), largest.size());
}

// Its JSON form too, as a sender of another build writes it.
TEST(FrameStream, CarriesAMessageForAnEndpointAsItIsInARawFrame) {
  auto [near, far] = stream_pair();
  const std::string body("[kiv msg]\n\0\xff", 13);
  // The second input has a name with a two-byte character, no data, a negative spool id and the
  // largest holder.
  const EndpointInputReq inputs[] = {
      {.endpoint = "bob", .data = body, .native = true},
      {.endpoint = "b\xc3\xa9", .data = "", .spool_id = -1, .held_by = UINT32_MAX},
  };
  for (const EndpointInputReq& input : inputs) {
    // endpoint_input_in takes the whole envelope, so one call has to cope with the raw form and
    // the JSON form alike.
    for (const Frame& frame : {raw_frame(input), Frame(input)}) {
      ASSERT_TRUE(far.write_frame(frame));
      const EndpointInputReq got = must(endpoint_input_in(must(near.read_frame(0s))));
      EXPECT_EQ(
          std::tuple(got.endpoint, got.data, got.native, got.spool_id, got.held_by),
          std::tuple(input.endpoint, input.data, input.native, input.spool_id, input.held_by));
    }
  }
  // A spool's id or a holder without the flag that announces it is refused too.
  const auto header = [](std::uint8_t name_size, std::uint8_t flags, char spool_id = 0,
                         char holder = 0) {
    // The id field holds the spool id. The number is split in two, the name's size in its upper
    // four bytes and the holder in its lower four. The name itself comes after the flags, as the
    // first of the frame's bytes.
    return std::string("e") + std::string(7, '\0') + spool_id + std::string(3, '\0') +
           static_cast<char>(name_size) + std::string(3, '\0') + holder + static_cast<char>(flags) +
           "bob";
  };
  // Accepted with both flags set, which shows that the layout is right and that the refusals below
  // are due to what each case changes.
  write_raw(far, raw_framed(header(3, 0x06, 5, 9)));
  const EndpointInputReq held = must(endpoint_input_in(must(near.read_frame(0s))));
  EXPECT_EQ(std::tuple(held.spool_id, held.held_by), std::tuple(5, 9u));
  // In turn: a name said to be 4 bytes long where only the 3 of "bob" follow, a flag that is not
  // accepted, a spool id of 5 under 0x04 alone, and a holder of 9 under 0x02 alone.
  for (const std::string& bad :
       {header(4, 0), header(3, 0x08), header(3, 0x04, 5), header(3, 0x02, 0, 9)}) {
    write_raw(far, raw_framed(bad));
    EXPECT_THAT(endpoint_input_in(must(near.read_frame(0s))), FailsWith(ErrorKind::invalid_data));
  }
}

// Each case is the bytes sent, the kind of error expected and a part of its text. An empty text
// matches any message, and an empty first member stands for a peer that closes between frames. The
// oversized lengths come without a body, so they must be refused from the prefix alone.
TEST(FrameStream, RefusesWhatIsNoFrame) {
  const auto cut = ErrorKind::unexpected_eof;
  const auto bad = ErrorKind::invalid_data;
  // Inside the envelope's own object these arrays make 128 levels.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::tuple<std::string, ErrorKind, std::string> cases[] = {
      {"", cut, "failed to fill whole buffer"},
      {length_prefix(9).substr(0, 3), cut, "failed to fill whole buffer"},
      {length_prefix(9) + "{", cut, "failed to fill whole buffer"},
      {length_prefix(max_frame_size + 1), bad, "frame too large: 16777217 bytes"},
      {length_prefix(UINT32_MAX), bad, "frame too large: 2147483647 bytes"},
      {framed(""), bad, ""},
      {framed("\xff"), bad, ""},
      {framed(R"({"kind":"ping"})"), bad, "missing field `protocol_version`"},
      {framed(R"({"protocol_version":1,"kind":"a","kind":"b"})"), bad, "duplicate field `kind`"},
      {framed(R"({"protocol_version":1,"kind":"a","payload":{"id":"b","id":"b"}})"), bad,
       "duplicate field `id` at line 1 column 61"},
      {framed(R"({"protocol_version":1,"kind":"a","payload":[{"x":{"n":1,"n":2}}]})"), bad,
       "duplicate field `n`"},
      {framed(R"({"protocol_version":1,"kind":"a"}x)"), bad, "trailing"},
      {framed(R"({"protocol_version":1,"kind":"a","payload":)" + deep + "}"), bad, "recursion"},
      {raw_framed(std::string(17, 'k')), bad, "raw frame of 17 bytes"},
      {raw_framed(std::string(18, 'x')), bad, "raw frame of an unknown kind 0x78"},
      {raw_framed(std::string(17, 'd')), bad, "raw frame of 17 bytes"},
      {length_prefix(raw_frame_mark | (max_frame_size + 1)), bad, "frame too large: 16777217"},
  };
  for (const auto& [bytes, kind, text] : cases) {
    // A new pair for each case, because shutting down the far side ends its stream.
    auto [near, far] = stream_pair();
    // The sound frame goes ahead in the same write, so it has to be delivered even when the bad
    // bytes are already buffered behind it.
    write_raw(far, std::string(Frame("sound").bytes()) + bytes);
    // Lets the cut cases end: the reads below have no deadline and would otherwise wait for the
    // rest.
    far.socket().shutdown_writing();
    EXPECT_EQ(must(near.read_frame()).kind, "sound");
    const auto read = near.read_frame();
    // Stops here on a mismatch, because the next line needs an error to look at.
    ASSERT_THAT(read, FailsWith(kind)) << text;
    EXPECT_THAT(read.error().text, HasSubstr(text));
  }
}

TEST(FrameStream, CarriesTheLargestFrameAndWritesNothingOfALargerOne) {
  auto [near, far] = stream_pair();
  // An empty string payload gives a body of 46 bytes, and each x adds one, so 16777216 - 46 =
  // 16777170 of them fit.
  const std::string largest(max_frame_size - Frame("k", std::string()).body().size(), 'x');
  // If any of the refused frame had been written, the read below would begin in the middle of it.
  EXPECT_EQ(far.write_frame(Frame("k", largest + 'x')),
            fail(ErrorKind::invalid_data, "frame too large: 16777217 bytes"));
  const std::jthread writer([&] { EXPECT_TRUE(far.write_frame(Frame("k", largest))); });
  // Compared inside EXPECT_TRUE, so that a failure does not print 16 MiB of text.
  EXPECT_TRUE(must(near.read_frame(patience)).payload.as_string() == largest);
}

// Large frames are read straight into the buffer: alone, behind a small one, ahead of another,
// with their prefix split across reads, and written from their parts.
TEST(FrameStream, ReadsLargeFramesWhereverTheyFallInTheBuffer) {
  auto [near, far] = stream_pair();
  std::string bytes(3 << 20, '\0');
  // The pattern repeats every 253 bytes, which divides no power of two, so a block put in the
  // wrong place or left out by a read of such a size shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 253);
  const Frame large = raw_frame(OutputEvent{7, 1, bytes});
  const Frame json_large("k", std::string(1 << 20, 'j'));
  const Frame small = ResizeReq{7, 24, 80};
  std::string all;
  for (const Frame* frame : {&large, &small, &large, &json_large, &large, &large}) {
    all += frame->bytes();
  }
  const std::jthread writer([&, &far = far] {
    // Two bytes are less than a prefix, so the reader can't yet tell the size and must not take
    // this for a large frame.
    write_raw(far, std::string_view(all).substr(0, 2));
    std::this_thread::sleep_for(10ms);  // A prefix that comes in two reads.
    write_raw(far, std::string_view(all).substr(2));
    // This is the stream's own write_raw, which sends header and bytes as separate parts, and not
    // the test's helper of that name.
    EXPECT_TRUE(far.write_raw({.letter = 'o', .session_id = 7, .number = 2, .bytes = bytes}));
  });
  // The reads below follow the order in which the writer sent the frames. Each consumes one, so a
  // frame that left the buffer in a wrong state would spoil those after it.
  const auto output = [&] { return must(output_of(*must(near.read_frame(patience)).raw)).data; };
  EXPECT_TRUE(output() == bytes);
  EXPECT_EQ(must(must(near.read_frame(patience)).take<ResizeReq>()).rows, 24);
  EXPECT_TRUE(output() == bytes);
  EXPECT_EQ(must(near.read_frame(patience)).payload.as_string()->size(), 1 << 20);
  EXPECT_TRUE(output() == bytes);
  EXPECT_TRUE(output() == bytes);
  EXPECT_TRUE(output() == bytes);  // Written from its parts.
  EXPECT_FALSE(near.has_frame());
}

// The peer reads nothing until its own flood is gone. If near only wrote, each side could wait for
// the other to make room.
TEST(FrameStream, DoesNotDeadlockWithAPeerThatWritesBeforeItReads) {
  auto [near, far] = stream_pair();
  const std::jthread peer([&] {
    EXPECT_TRUE(far.write_frame(flood_frame(), patience));
    EXPECT_TRUE(far.read_frame(patience));
  });
  EXPECT_TRUE(near.write_while_receiving(flood_frame(), patience));
  // What was taken in during the write stays in the buffer and is returned as an ordinary frame.
  EXPECT_EQ(must(near.read_frame(patience)).kind, "flood");
}

// The peer floods first here too, so near has to take input in while either of its two frames is
// still unsent. A large second frame needs several writes, each going on where the last stopped,
// and must still arrive whole after the first.
TEST(FrameStream, WritesTwoFramesInOneGoWhateverTheSecondsSize) {
  const std::pair<Frame, std::string_view> cases[] = {{Frame("ping"), "ping"},
                                                      {flood_frame(), "flood"}};
  for (const auto& [second, kind] : cases) {
    auto [near, far] = stream_pair();
    const std::jthread peer([&] {
      EXPECT_TRUE(far.write_frame(flood_frame(), patience));
      EXPECT_EQ(must(far.read_frame(patience)).kind, "hello");
      EXPECT_EQ(must(far.read_frame(patience)).kind, kind);
    });
    EXPECT_TRUE(near.write_while_receiving(Frame("hello"), second, patience));
    EXPECT_EQ(must(near.read_frame(patience)).kind, "flood");
  }
}

TEST(FrameStream, WritesNothingAfterAFrameThatWasLeftHalfSent) {
  auto [near, far] = stream_pair();
  // Nobody reads at the far end, so the socket fills and no room appears within the 10 ms.
  EXPECT_THAT(near.write_while_receiving(flood_frame(), 10ms), FailsWith(ErrorKind::timed_out));
  // Had this been sent, the peer would have counted the ping's bytes as part of the flood.
  EXPECT_THAT(near.write_frame(Frame("ping")), FailsWith(ErrorKind::broken_pipe));
  // The far side gets the part that was sent and then the end of the stream, so it reports a cut
  // frame instead of waiting out its patience.
  EXPECT_THAT(far.read_frame(patience), FailsWith(ErrorKind::unexpected_eof));
}

}  // namespace
}  // namespace kiv::ipc
