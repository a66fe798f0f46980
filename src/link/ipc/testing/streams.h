// Both ends of a connection, and frames that no honest peer would write.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/os/testing/results.h"
#include "link/ipc/frame_stream.h"

namespace kiv::ipc::testing {

inline std::pair<FrameStream, FrameStream> stream_pair() {
  auto [near, far] = os::testing::must(os::Socket::pair());
  return {FrameStream(std::move(near)), FrameStream(std::move(far))};
}

inline std::string length_prefix(std::size_t size) {
  return {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
          static_cast<char>(size >> 8), static_cast<char>(size)};
}

inline std::string framed(std::string_view body) { return length_prefix(body.size()).append(body); }
inline std::string raw_framed(std::string_view body) {
  return length_prefix(raw_frame_mark | body.size()).append(body);
}

inline void write_raw(const FrameStream& stream, std::string_view bytes) {
  os::testing::must(os::write_all(stream.socket().fd(), bytes));
}

// More than any socket's buffer takes.
inline Frame flood_frame() { return Frame("flood", std::string(4 << 20, 'x')); }

}  // namespace kiv::ipc::testing
