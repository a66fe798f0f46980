// The one frame that a loopback connection carries from a sender to a listener:
//
//   length of the rest (4 bytes) | length of the sender (4 bytes) | sender | body
//
// Lengths are big-endian and texts are UTF-8. Nothing comes back.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/os/fd.h"

namespace kiv::mail {

struct Message {
  std::string from;
  std::string body;  // Plain text or an event.

  bool operator==(const Message&) const = default;
};

inline constexpr std::size_t max_frame_bytes = 16 << 20;

// How long either side waits for the other to make any progress.
inline constexpr std::chrono::seconds frame_patience{2};

// Whether a reader would take the message. Nothing tells a writer that it did not.
bool fits_a_frame(std::string_view from, std::string_view body);

// These two leave out the first length.
std::string encode_frame(std::string_view from, std::string_view body);
Result<Message> decode_frame(std::string_view payload);

// On a non-blocking stream. They fail with timed_out when the other side has stalled.
Result<> write_message(os::FdRef stream, std::string_view from, std::string_view body,
                       os::Duration patience = frame_patience);
Result<Message> read_message(os::FdRef stream, os::Duration patience = frame_patience);

}  // namespace kiv::mail
