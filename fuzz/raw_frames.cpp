// Frames on a local socket that carry a session's, a stream's or a tunnel's bytes as they are, and
// the JSON forms of the same messages that a process of another build sends. A raw frame that
// reads as a message is what that message's own raw frame holds, byte for byte; a JSON one that
// has a raw form reads back from it as the same message.
#include "link/ipc/raw_frames.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "check.h"
#include "frame_input.h"
#include "link/ipc/frame_stream.h"
#include "service/shell/tunnel_messages.h"

using namespace kiv;

namespace {

// Whatever reads as its kind's message is that message's raw frame.
void check_raw(const ipc::RawBody& body, std::string_view frame) {
  const auto same = [&](const ipc::Frame& again) { FUZZ_CHECK(again.bytes() == frame); };
  switch (body.letter) {
    case 'k':
      if (auto keys = ipc::keys_of(body)) same(ipc::raw_frame(*keys));
      break;
    case 'o':
      if (auto output = ipc::output_of(body)) same(ipc::raw_frame(*output));
      break;
    case 's':
      if (auto send = ipc::stream_send_of(body)) same(ipc::raw_frame(*send));
      break;
    case 'd':
      if (auto chunk = ipc::stream_data_of(body)) same(ipc::raw_frame(*chunk));
      break;
    case 'e':
      if (auto input =
              ipc::endpoint_input_in(ipc::Envelope{.kind = "endpoint-input", .raw = body})) {
        same(ipc::raw_frame(*input));
      }
      break;
    case 't':
      if (auto send = shell::tunnel_send_of(body)) same(ipc::Frame::raw(shell::raw_body(*send)));
      break;
    case 'r':
      if (auto result = shell::recv_result_of(body)) {
        same(ipc::Frame::raw(shell::raw_body(*result)));
      }
      break;
    default: FUZZ_CHECK(false);  // The reader takes no other letter.
  }
  // Every decoder refuses a letter not its own.
  const int decoded =
      ipc::keys_of(body).has_value() + ipc::output_of(body).has_value() +
      ipc::stream_send_of(body).has_value() + ipc::stream_data_of(body).has_value() +
      shell::tunnel_send_of(body).has_value() + shell::recv_result_of(body).has_value();
  FUZZ_CHECK(decoded <= 1);
}

// The message read from the raw frame of `frame`, through a real reader.
ipc::RawBody carried(const ipc::Frame& frame) {
  auto read = ipc::read_raw(frame.body());
  FUZZ_CHECK(read.has_value() && read->raw.has_value());
  return *std::move(read->raw);
}

// A JSON message of a kind that also travels raw goes raw with nothing that its reader uses lost.
void check_json(ipc::Envelope envelope) {
  if (envelope.kind == ipc::OutputEvent::frame_kind) {
    const auto output = envelope.take<ipc::OutputEvent>();
    if (!output) return;
    const auto again = ipc::output_of(carried(ipc::raw_frame(*output)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::tie(again->session_id, again->seq, again->data, again->sync) ==
               std::tie(output->session_id, output->seq, output->data, output->sync));
  } else if (envelope.kind == ipc::NetStreamSendReq::frame_kind) {
    const auto send = envelope.take<ipc::NetStreamSendReq>();
    if (!send) return;
    const auto again = ipc::stream_send_of(carried(ipc::raw_frame(*send)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::tie(again->stream_id, again->data, again->op_id, again->finish) ==
               std::tie(send->stream_id, send->data, send->op_id, send->finish));
    // A minter counts only beside an operation's id; none stands for the oldest kind.
    if (send->op_id) {
      FUZZ_CHECK(again->minter.value_or(ipc::Minter::legacy) ==
                 send->minter.value_or(ipc::Minter::legacy));
    }
  } else if (envelope.kind == ipc::NetStreamData::frame_kind) {
    const auto chunk = envelope.take<ipc::NetStreamData>();
    if (!chunk) return;
    const auto again = ipc::stream_data_of(carried(ipc::raw_frame(*chunk)));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::tie(again->stream_id, again->seq, again->data) ==
               std::tie(chunk->stream_id, chunk->seq, chunk->data));
  } else if (envelope.kind == ipc::EndpointInputReq::frame_kind) {
    const auto input = ipc::endpoint_input_in(envelope);
    if (!input) return;
    const auto again = ipc::endpoint_input_in(
        ipc::Envelope{.kind = envelope.kind, .raw = carried(ipc::raw_frame(*input))});
    FUZZ_CHECK(again.has_value());
    // The raw form carries no sender: its reader takes it from the message itself.
    FUZZ_CHECK(
        std::tie(again->endpoint, again->data, again->native, again->spool_id, again->held_by) ==
        std::tie(input->endpoint, input->data, input->native, input->spool_id, input->held_by));
  } else if (envelope.kind == shell::TunnelSendReq::frame_kind) {
    const auto send = envelope.take<shell::TunnelSendReq>();
    if (!send) return;
    const auto again = shell::tunnel_send_of(carried(ipc::Frame::raw(shell::raw_body(*send))));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::tie(again->stream_id, again->data, again->finish) ==
               std::tie(send->stream_id, send->data, send->finish));
  } else if (envelope.kind == shell::TunnelRecvResult::frame_kind) {
    const auto result = envelope.take<shell::TunnelRecvResult>();
    if (!result || result->error) return;  // An error goes in JSON alone.
    const auto again = shell::recv_result_of(carried(ipc::Frame::raw(shell::raw_body(*result))));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::tie(again->data, again->finished) == std::tie(result->data, result->finished));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::max_stream_input) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Where the next frame begins: each read, good or bad, takes its prefix and its body.
  std::size_t at = 0;
  ipc::FrameStream stream = fuzz::stream_of(bytes);
  while (true) {
    const std::string_view rest = bytes.substr(at);
    const bool whole = rest.size() >= ipc::frame_prefix_size &&
                       ipc::announced_size(rest) <= ipc::max_frame_size &&
                       ipc::announced_size(rest) <= rest.size() - ipc::frame_prefix_size;
    auto envelope = stream.read_frame();
    if (!envelope) {
      if (envelope.error().kind == ErrorKind::unexpected_eof) break;
      FUZZ_CHECK(envelope.error().kind == ErrorKind::invalid_data);
      if (!whole) break;  // Too large: the stream is given up.
      at += ipc::frame_prefix_size + ipc::announced_size(rest);
      continue;
    }
    FUZZ_CHECK(whole);
    const std::string_view frame =
        rest.substr(0, ipc::frame_prefix_size + ipc::announced_size(rest));
    at += frame.size();
    FUZZ_CHECK(envelope->raw.has_value() == ipc::is_raw(frame));
    if (envelope->raw) {
      FUZZ_CHECK(envelope->payload.is_null());
      FUZZ_CHECK(ipc::Frame::raw(*envelope->raw).bytes() == frame);
      check_raw(*envelope->raw, frame);
    } else {
      check_json(*std::move(envelope));
    }
  }
  return 0;
}
