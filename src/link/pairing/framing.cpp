/*
 * Puts a length before each message and reads it back, the four bytes first and then the body,
 * with both steps under the caller's one deadline and each failure named after its step.
 */
#include "link/pairing/framing.h"

#include "base/text/binary.h"
#include "link/pairing/frames.h"

namespace kiv::pairing {

Result<> write_frame(const transport::SendHalf& send, std::string_view body,
                     os::Deadline deadline) {
  const std::string length = text::ByteWriter().u32(body.size()).take();
  KIV_TRY(with_context("write len", send.write_all(length, deadline)));
  return with_context("write body", send.write_all(body, deadline));
}

Result<std::string> read_frame(const transport::RecvHalf& recv, os::Deadline deadline) {
  const std::size_t size = KIV_TRY(read_length(recv, deadline));
  // Checked before the body is read, so the peer's number cannot ask for more than 65536 bytes.
  if (size == 0 || size > max_frame_size) {
    return fail(ErrorKind::invalid_data, "frame length {} out of range", size);
  }
  return with_context("read body", recv.read_exact(size, deadline));
}

Result<std::size_t> read_length(const transport::RecvHalf& recv, os::Deadline deadline) {
  const std::string bytes = KIV_TRY(with_context("read len", recv.read_exact(4, deadline)));
  return text::from_big_endian<std::uint32_t>(bytes);
}

}  // namespace kiv::pairing
