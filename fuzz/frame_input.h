// What the targets that read local frames share: a stream that gives the fuzzer's bytes.
#pragma once

#include <string_view>
#include <utility>

#include "base/os/socket.h"
#include "check.h"
#include "link/ipc/frame_stream.h"

namespace kiv::fuzz {

// Inputs larger than this are skipped: more than a socket holds without a reader.
inline constexpr std::size_t max_stream_input = 256 << 10;

// Reads `bytes`, as a peer sends them that then stops writing.
inline ipc::FrameStream stream_of(std::string_view bytes) {
  auto pair = os::Socket::pair();
  FUZZ_CHECK(pair.has_value());
  auto& [ours, theirs] = *pair;
  FUZZ_CHECK(os::write_all(theirs.fd(), bytes, os::Deadline::never()).has_value());
  theirs.shutdown_writing();
  return ipc::FrameStream(std::move(ours));
}

}  // namespace kiv::fuzz
