// A session's bytes in raw frames (frame.h), for a client on this node that holds a seat: its keys
// one way, the session's output the other, with no JSON and no base64 between them.
#pragma once

#include <cstdint>
#include <string>

#include "link/ipc/frame.h"
#include "link/ipc/operation.h"
#include "link/ipc/session_events.h"

namespace kiv::ipc {

// What an InputReq with an id says, sent only once the broker has said that it reads raw frames.
struct KeysReq {
  static constexpr std::string_view frame_kind = "keys";
  std::uint64_t session_id = 0;
  std::string bytes;
  Operation operation;
  bool ack = false;
};

// An output frame's flag for a repaint.
inline constexpr std::uint8_t raw_sync_flag = 0x01;

Frame raw_frame(const KeysReq& request);
Frame raw_frame(const OutputEvent& output);

// Fail with invalid_data for a raw frame of another kind.
Result<KeysReq> keys_of(RawBody body);
Result<OutputEvent> output_of(RawBody body);

}  // namespace kiv::ipc
