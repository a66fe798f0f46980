// What travels on the daemon's tunnel socket. The bytes of a send and of a receive's answer go in
// raw frames (link/ipc/frame.h) between a client and a hub that both read them, and in JSON, as
// base64, to and from one that does not: a receive asks for its answer raw, and a hub says in each
// TunnelSent that it reads raw sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/text/result.h"
#include "link/ipc/frame.h"

namespace kiv::shell {

enum class TunnelEnd { owner, shell };
const json::Names<TunnelEnd>& shape_of(json::For<TunnelEnd>);

struct TunnelEnsureReq {
  static constexpr std::string_view frame_kind = "tunnel_ensure";
  std::string owner;
  std::string shell_id;
  std::string token;
};

struct TunnelEnsured {
  static constexpr std::string_view frame_kind = "tunnel_ensured";
  std::optional<std::vector<std::uint64_t>> streams;  // The owner's end, then the shell's.
  std::optional<std::string> error;
};

struct TunnelResolveReq {
  static constexpr std::string_view frame_kind = "tunnel_resolve";
  std::string owner;
  std::string shell_id;
  TunnelEnd end = TunnelEnd::owner;
  std::string token;
};

struct TunnelResult {
  static constexpr std::string_view frame_kind = "tunnel_result";
  std::optional<std::uint64_t> stream_id;
};

struct TunnelSendReq {
  static constexpr std::string_view frame_kind = "tunnel_send";
  std::uint64_t stream_id = 0;
  std::string data;
  bool finish = false;
};

// Once the bytes are in the reader's queue, or why they never will be.
struct TunnelSent {
  static constexpr std::string_view frame_kind = "tunnel_sent";
  std::optional<std::string> error;
  bool raw_frames = false;  // The hub reads a TunnelSendReq in a raw frame.
};

struct TunnelRecvReq {
  static constexpr std::string_view frame_kind = "tunnel_recv";
  std::uint64_t stream_id = 0;
  // The bytes then come in a raw frame; a hub that does not know it answers in JSON.
  bool raw_frames = false;
};

struct TunnelRecvResult {
  static constexpr std::string_view frame_kind = "tunnel_recv_result";
  std::string data;
  bool finished = false;
  std::optional<std::string> error;  // For a stream that the hub does not hold.
};

struct TunnelClearReq {
  static constexpr std::string_view frame_kind = "tunnel_clear";
  std::string owner;
  std::string shell_id;
};

const json::Shape<TunnelEnsureReq>& shape_of(json::For<TunnelEnsureReq>);
const json::Shape<TunnelEnsured>& shape_of(json::For<TunnelEnsured>);
const json::Shape<TunnelResolveReq>& shape_of(json::For<TunnelResolveReq>);
const json::Shape<TunnelResult>& shape_of(json::For<TunnelResult>);
const json::Shape<TunnelSendReq>& shape_of(json::For<TunnelSendReq>);
const json::Shape<TunnelSent>& shape_of(json::For<TunnelSent>);
const json::Shape<TunnelRecvReq>& shape_of(json::For<TunnelRecvReq>);
const json::Shape<TunnelRecvResult>& shape_of(json::For<TunnelRecvResult>);
const json::Shape<TunnelClearReq>& shape_of(json::For<TunnelClearReq>);

// A send, and a receive's answer that holds no error, as raw frames (the id is the send's stream).
// Reading one of another kind fails with invalid_data.
ipc::RawBody raw_body(TunnelSendReq request);
ipc::RawBody raw_body(TunnelRecvResult result);
Result<TunnelSendReq> tunnel_send_of(ipc::RawBody body);
Result<TunnelRecvResult> recv_result_of(ipc::RawBody body);

}  // namespace kiv::shell
