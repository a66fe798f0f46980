// Bytes in raw frames (frame.h), with no JSON and no base64 around them: a session's, for a client
// that holds a seat, its keys one way and the session's output the other; and a peer stream's, what
// a client writes on it one way and what came on it the other. A client asks for raw output and
// raw stream data, and writes raw frames only to a broker that has shown it reads them: by its
// SubscribedReply for keys, and for stream bytes by a raw NetStreamData.
#pragma once

#include <cstdint>
#include <string>

#include "link/ipc/frame.h"
#include "link/ipc/net_messages.h"
#include "link/ipc/operation.h"
#include "link/ipc/session_events.h"
#include "link/ipc/session_messages.h"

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
Frame raw_frame(const NetStreamSendReq& request);
Frame raw_frame(const NetStreamData& chunk);
Frame raw_frame(const EndpointInputReq& request);

// Fail with invalid_data for a raw frame of another kind.
Result<KeysReq> keys_of(RawBody body);
Result<OutputEvent> output_of(RawBody body);
Result<NetStreamSendReq> stream_send_of(RawBody body);
Result<NetStreamData> stream_data_of(RawBody body);

// Of either form. Fails with invalid_data.
Result<EndpointInputReq> endpoint_input_in(Envelope envelope);

}  // namespace kiv::ipc
