/*
 * Packs five message types into raw frames, each made of a letter, a session id, a number, a byte
 * of flags and the payload, and unpacks them again. The raw_frame overloads write; keys_of,
 * output_of, stream_send_of, stream_data_of and endpoint_input_in read, and check the letter
 * first, because the other fields change meaning with it. A writer and its reader must therefore
 * change together. The readers hold no state and answer flags they do not know with invalid_data,
 * not by dropping them.
 */
#include "link/ipc/raw_frames.h"

#include <utility>

namespace kiv::ipc {
namespace {

constexpr char keys_letter = 'k';
constexpr char output_letter = 'o';
constexpr char stream_send_letter = 's';
constexpr char stream_data_letter = 'd';
constexpr char endpoint_input_letter = 'e';
constexpr std::uint8_t ack_flag = 0x80;
// The same bit as ack_flag. The letter decides which is meant, and minter_of masks it out for
// both.
constexpr std::uint8_t finish_flag = 0x80;
constexpr std::uint8_t journaled_flag = 0x40;  // The number is an operation's id.
// A minter shares the flags byte with the two bits above, so its value has to stay below 0x40. One
// numbered above wake is refused until this constant names it.
constexpr auto last_minter = static_cast<std::uint8_t>(Minter::wake);

// Expects the flags of keys or of journaled stream bytes. Flags of 0xC1 lose 0x80 and 0x40 and
// leave minter 1, which is then checked against last_minter before the cast.
Result<Minter> minter_of(std::uint8_t flags) {
  const std::uint8_t minter = flags & ~(ack_flag | journaled_flag);
  if (minter > last_minter) return fail(ErrorKind::invalid_data, "a minter of {}", minter);
  return static_cast<Minter>(minter);
}

std::unexpected<Error> not_of(const RawBody& body, std::string_view kind) {
  return fail(ErrorKind::invalid_data, "a raw frame of kind {:#04x} is no {}",
              static_cast<unsigned char>(body.letter), kind);
}

}  // namespace

// Keys always have an operation, so journaled_flag is not set here: minter 1 with an ack wanted
// gives flags of 0x81.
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

Frame raw_frame(const NetStreamSendReq& request) {
  std::uint8_t flags = request.finish ? finish_flag : 0;
  if (request.op_id) {
    // The flag tells an op_id of 0 from none at all. A journaled request without a minter arrives
    // with Minter::legacy, not with an empty field.
    flags |= journaled_flag | static_cast<std::uint8_t>(request.minter.value_or(Minter::legacy));
  }
  return Frame::raw({.letter = stream_send_letter,
                     .session_id = request.stream_id,
                     .number = request.op_id.value_or(0),
                     .flags = flags,
                     .bytes = request.data});
}

Frame raw_frame(const NetStreamData& chunk) {
  return Frame::raw({.letter = stream_data_letter,
                     .session_id = chunk.stream_id,
                     .number = chunk.seq,
                     .bytes = chunk.data});
}

// The endpoint's name leads the bytes, its length in the number's upper half; the spool's id
// rides in the session's place, the claim's holder in the number's lower half.
namespace endpoint_flags {
constexpr std::uint8_t native = 0x01;
constexpr std::uint8_t spooled = 0x02;
constexpr std::uint8_t held = 0x04;
// endpoint_input_in refuses any bit outside this mask, so a new flag has to be added here too.
constexpr std::uint8_t all = native | spooled | held;
}  // namespace endpoint_flags

// An endpoint "abc" held by 7 gives the number (3 << 32) | 7, or 0x300000007. The flags say which
// of the optional fields were set, so that an id or a holder of 0 differs from none.
Frame raw_frame(const EndpointInputReq& request) {
  namespace flag = endpoint_flags;
  const std::uint8_t flags = (request.native ? flag::native : 0) |
                             (request.spool_id ? flag::spooled : 0) |
                             (request.held_by ? flag::held : 0);
  return Frame::raw(
      {.letter = endpoint_input_letter,
       .session_id = static_cast<std::uint64_t>(request.spool_id.value_or(0)),
       .number = (std::uint64_t{request.endpoint.size()} << 32) | request.held_by.value_or(0),
       .flags = flags,
       .bytes = request.endpoint + request.data});
}

Result<EndpointInputReq> endpoint_input_in(Envelope envelope) {
  namespace flag = endpoint_flags;
  // Without a raw body the envelope holds the ordinary form of the request, and its own take reads
  // it.
  if (!envelope.raw) return envelope.take<EndpointInputReq>();
  RawBody& body = *envelope.raw;
  if (body.letter != endpoint_input_letter) return not_of(body, EndpointInputReq::frame_kind);
  const std::uint64_t name_size = body.number >> 32;
  // A spool's id or a holder that its flag does not announce means nothing, and is refused.
  const bool announced = ((body.flags & flag::spooled) != 0 || body.session_id == 0) &&
                         ((body.flags & flag::held) != 0 || (body.number & UINT32_MAX) == 0);
  // The name's size comes from the sender, so it is checked before the substr calls below, which
  // throw for a start past the end. A name as long as all the bytes is allowed and leaves the data
  // empty.
  if ((body.flags & ~flag::all) != 0 || !announced || name_size > body.bytes.size()) {
    return fail(ErrorKind::invalid_data, "endpoint input of flags {:#04x} and a name of {} bytes",
                body.flags, name_size);
  }
  EndpointInputReq request{.endpoint = body.bytes.substr(0, name_size),
                           .data = body.bytes.substr(name_size),
                           .native = (body.flags & flag::native) != 0};
  if ((body.flags & flag::spooled) != 0) {
    // Undoes the cast to unsigned in raw_frame, so a negative id comes back unchanged.
    request.spool_id = static_cast<std::int64_t>(body.session_id);
  }
  if ((body.flags & flag::held) != 0) {
    request.held_by = static_cast<std::uint32_t>(body.number & UINT32_MAX);
  }
  return request;
}

Result<KeysReq> keys_of(RawBody body) {
  if (body.letter != keys_letter) return not_of(body, KeysReq::frame_kind);
  // Checked here because minter_of masks this bit out and would let it pass unseen.
  if ((body.flags & journaled_flag) != 0) {
    return fail(ErrorKind::invalid_data, "keys of flags {:#04x}", body.flags);
  }
  return KeysReq{.session_id = body.session_id,
                 .bytes = std::move(body.bytes),
                 .operation = {body.number, KIV_TRY(minter_of(body.flags))},
                 .ack = (body.flags & ack_flag) != 0};
}

Result<OutputEvent> output_of(RawBody body) {
  if (body.letter != output_letter) return not_of(body, OutputEvent::frame_kind);
  if ((body.flags & ~raw_sync_flag) != 0) {
    return fail(ErrorKind::invalid_data, "output of flags {:#04x}", body.flags);
  }
  return OutputEvent{.session_id = body.session_id,
                     .seq = body.number,
                     .data = std::move(body.bytes),
                     .sync = (body.flags & raw_sync_flag) != 0};
}

// Reads two forms. Flags of 0x80 with number 0 are a last chunk outside any operation; 0xC0 with
// number 9 is a last chunk that belongs to operation 9.
Result<NetStreamSendReq> stream_send_of(RawBody body) {
  if (body.letter != stream_send_letter) return not_of(body, NetStreamSendReq::frame_kind);
  NetStreamSendReq request{.stream_id = body.session_id,
                           .data = std::move(body.bytes),
                           .finish = (body.flags & finish_flag) != 0};
  // Without this flag nothing may stand in the minter's bits or in the number: 0x81 is refused,
  // and so is 0x80 with number 9.
  if ((body.flags & journaled_flag) != 0) {
    request.op_id = body.number;
    request.minter = KIV_TRY(minter_of(body.flags));
  } else if ((body.flags & ~finish_flag) != 0 || body.number != 0) {
    return fail(ErrorKind::invalid_data, "stream bytes of flags {:#04x} and number {}", body.flags,
                body.number);
  }
  return request;
}

Result<NetStreamData> stream_data_of(RawBody body) {
  if (body.letter != stream_data_letter) return not_of(body, NetStreamData::frame_kind);
  // Stream data has no flags at all, so even the finish bit of the sending direction is refused
  // here.
  if (body.flags != 0) {
    return fail(ErrorKind::invalid_data, "stream data of flags {:#04x}", body.flags);
  }
  return NetStreamData{
      .stream_id = body.session_id, .seq = body.number, .data = std::move(body.bytes)};
}

}  // namespace kiv::ipc
