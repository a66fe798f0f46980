#include "link/ipc/raw_frames.h"

#include <utility>

namespace kiv::ipc {
namespace {

constexpr char keys_letter = 'k';
constexpr char output_letter = 'o';
constexpr std::uint8_t ack_flag = 0x80;
constexpr auto last_minter = static_cast<std::uint8_t>(Minter::wake);

std::unexpected<Error> not_of(const RawBody& body, std::string_view kind) {
  return fail(ErrorKind::invalid_data, "a raw frame of kind {:#04x} is no {}",
              static_cast<unsigned char>(body.letter), kind);
}

}  // namespace

Frame raw_frame(const KeysReq& request) {
  const auto minter = static_cast<std::uint8_t>(request.operation.minter);
  return Frame::raw({.letter = keys_letter,
                     .session_id = request.session_id,
                     .number = request.operation.op_id,
                     .flags = static_cast<std::uint8_t>(minter | (request.ack ? ack_flag : 0)),
                     .bytes = request.bytes});
}

Frame raw_frame(const OutputEvent& output) {
  return Frame::raw({.letter = output_letter,
                     .session_id = output.session_id,
                     .number = output.seq,
                     .flags = output.sync ? raw_sync_flag : std::uint8_t{0},
                     .bytes = output.data});
}

Result<KeysReq> keys_of(RawBody body) {
  if (body.letter != keys_letter) return not_of(body, KeysReq::frame_kind);
  const std::uint8_t minter = body.flags & ~ack_flag;
  if (minter > last_minter) return fail(ErrorKind::invalid_data, "keys of minter {}", minter);
  return KeysReq{.session_id = body.session_id,
                 .bytes = std::move(body.bytes),
                 .operation = {body.number, static_cast<Minter>(minter)},
                 .ack = (body.flags & ack_flag) != 0};
}

Result<OutputEvent> output_of(RawBody body) {
  if (body.letter != output_letter) return not_of(body, OutputEvent::frame_kind);
  return OutputEvent{.session_id = body.session_id,
                     .seq = body.number,
                     .data = std::move(body.bytes),
                     .sync = (body.flags & raw_sync_flag) != 0};
}

}  // namespace kiv::ipc
