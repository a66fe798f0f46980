// Bytes on a local socket, as a client or the daemon sends them: length-prefixed JSON frames.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "link/ipc/frame_stream.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 << 10) return 0;  // More than the socket holds without a reader.
  auto pair = os::Socket::pair();
  FUZZ_CHECK(pair.has_value());
  auto& [ours, theirs] = *pair;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(os::write_all(theirs.fd(), bytes, os::Deadline::never()).has_value());
  theirs.shutdown_writing();

  ipc::FrameStream stream(std::move(ours));
  std::size_t taken = 0;
  while (true) {
    auto envelope = stream.read_frame();
    if (!envelope) {
      if (envelope.error().kind == ErrorKind::unexpected_eof) break;
      FUZZ_CHECK(envelope.error().kind == ErrorKind::invalid_data);
      // A frame that is no envelope is skipped; one that is too large ends the stream.
      if (++taken > size) break;
      continue;
    }
    const ipc::Frame frame(envelope->kind, envelope->payload);
    auto again = json::read<ipc::Envelope>(frame.body());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->kind == envelope->kind && again->payload == envelope->payload);
    ++taken;
  }
  return 0;
}
