/*
 * Builds and parses the frame between sender and listener. write_message puts the outer length
 * before what encode_frame returns; read_message takes that length off, checks it and leaves the
 * rest to decode_frame. Writing checks neither size nor encoding, so fits_a_frame has to be asked
 * beforehand.
 */
#include "core/mail/wire.h"

#include <cstdint>
#include <span>

#include "base/text/binary.h"
#include "base/text/utf8.h"

namespace kiv::mail {
namespace {

using enum ErrorKind;

constexpr std::size_t length_bytes = 4;
// Each slice that the stream takes counts as progress.
constexpr std::size_t write_slice_bytes = 64 << 10;

std::size_t decode_length(std::string_view bytes) {
  return text::from_big_endian<std::uint32_t>(bytes);
}

Result<std::string> as_text(std::string_view bytes) {
  const std::size_t valid = text::valid_utf8_prefix(bytes);
  if (valid < bytes.size()) return fail(invalid_data, "invalid UTF-8 from index {}", valid);
  return std::string(bytes);
}

Result<std::string> read_bytes(os::FdRef stream, std::size_t size, os::Duration patience) {
  std::string bytes(size, '\0');
  // The patience applies to each read, not to the whole, so a slow stream that keeps moving is not
  // cut off.
  for (std::span<char> rest(bytes); !rest.empty();) {
    const std::size_t count = KIV_TRY(os::read_some(stream, rest, patience));
    if (count == 0) return fail(unexpected_eof, "failed to fill whole buffer");
    rest = rest.subspan(count);
  }
  return bytes;
}

}  // namespace

bool fits_a_frame(std::string_view from, std::string_view body) {
  // The limit includes the inner length: a sender of 3 bytes leaves 16,777,209 for the body.
  return length_bytes + from.size() + body.size() <= max_frame_bytes && text::is_valid_utf8(from) &&
         text::is_valid_utf8(body);
}

std::string encode_frame(std::string_view from, std::string_view body) {
  // For "ann" and "hi" this gives 4 + 3 + 2 = 9 bytes; write_message sends 13.
  return text::ByteWriter().field(from).raw(body).take();
}

Result<Message> decode_frame(std::string_view payload) {
  if (payload.size() < length_bytes) {
    return fail(invalid_data, "frame shorter than the 4-byte from-length prefix");
  }
  const std::size_t from_size = decode_length(payload);
  payload.remove_prefix(length_bytes);
  // Compared after the prefix is removed, so an equal size is valid and means an empty body.
  if (from_size > payload.size()) {
    return fail(invalid_data, "from-length prefix overruns the frame");
  }
  std::string from = KIV_TRY(as_text(payload.substr(0, from_size)));
  std::string body = KIV_TRY(as_text(payload.substr(from_size)));
  return Message{std::move(from), std::move(body)};
}

Result<> write_message(os::FdRef stream, std::string_view from, std::string_view body,
                       os::Duration patience) {
  const std::string frame = text::ByteWriter().field(encode_frame(from, body)).take();
  for (std::size_t at = 0; at < frame.size(); at += write_slice_bytes) {
    KIV_TRY(os::write_all(stream, std::string_view(frame).substr(at, write_slice_bytes), patience));
  }
  return {};
}

Result<Message> read_message(os::FdRef stream, os::Duration patience) {
  const std::size_t size = decode_length(KIV_TRY(read_bytes(stream, length_bytes, patience)));
  // Checked before read_bytes allocates that much. A size of zero passes here and is refused by
  // decode_frame.
  if (size > max_frame_bytes) return fail(invalid_data, "Message too large: {} bytes", size);
  return decode_frame(KIV_TRY(read_bytes(stream, size, patience)));
}

}  // namespace kiv::mail
