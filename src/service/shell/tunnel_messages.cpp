#include "service/shell/tunnel_messages.h"

#include "base/json/shape.h"

namespace kiv::shell {
namespace {

// Their letters in frame.cpp's table of raw kinds.
constexpr char send_letter = 't';
constexpr char recv_result_letter = 'r';
constexpr std::uint8_t end_flag = 0x01;  // A send's `finish`, an answer's `finished`.

// A receive's answer names no stream: its caller asked for one.
Result<> expect(const ipc::RawBody& body, char letter, std::string_view kind) {
  const bool named_well = letter == send_letter || body.session_id == 0;
  if (body.letter == letter && named_well && (body.flags & ~end_flag) == 0 && body.number == 0) {
    return {};
  }
  return fail(ErrorKind::invalid_data, "a raw frame of kind {:#04x}, flags {:#04x} is no {}",
              static_cast<unsigned char>(body.letter), body.flags, kind);
}

}  // namespace

const json::Names<TunnelEnd>& shape_of(json::For<TunnelEnd>) {
  static const json::Names<TunnelEnd> names{{TunnelEnd::owner, "Owner"},
                                            {TunnelEnd::shell, "Shell"}};
  return names;
}

const json::Shape<TunnelEnsureReq>& shape_of(json::For<TunnelEnsureReq>) {
  static const json::Shape<TunnelEnsureReq> shape{
      json::required("owner", &TunnelEnsureReq::owner),
      json::required("shell_id", &TunnelEnsureReq::shell_id),
      json::required("token", &TunnelEnsureReq::token),
  };
  return shape;
}

const json::Shape<TunnelEnsured>& shape_of(json::For<TunnelEnsured>) {
  static const json::Shape<TunnelEnsured> shape{
      json::optional("streams", &TunnelEnsured::streams),
      json::optional("error", &TunnelEnsured::error),
  };
  return shape;
}

const json::Shape<TunnelResolveReq>& shape_of(json::For<TunnelResolveReq>) {
  static const json::Shape<TunnelResolveReq> shape{
      json::required("owner", &TunnelResolveReq::owner),
      json::required("shell_id", &TunnelResolveReq::shell_id),
      json::required("end", &TunnelResolveReq::end),
      json::required("token", &TunnelResolveReq::token),
  };
  return shape;
}

const json::Shape<TunnelResult>& shape_of(json::For<TunnelResult>) {
  static const json::Shape<TunnelResult> shape{
      json::optional("stream_id", &TunnelResult::stream_id),
  };
  return shape;
}

const json::Shape<TunnelSendReq>& shape_of(json::For<TunnelSendReq>) {
  static const json::Shape<TunnelSendReq> shape{
      json::required("stream_id", &TunnelSendReq::stream_id),
      json::required("data_b64", &TunnelSendReq::data, json::base64),
      json::required("finish", &TunnelSendReq::finish),
  };
  return shape;
}

const json::Shape<TunnelSent>& shape_of(json::For<TunnelSent>) {
  static const json::Shape<TunnelSent> shape{
      json::optional("error", &TunnelSent::error),
      json::omittable("raw_frames", &TunnelSent::raw_frames),
  };
  return shape;
}

const json::Shape<TunnelRecvReq>& shape_of(json::For<TunnelRecvReq>) {
  static const json::Shape<TunnelRecvReq> shape{
      json::required("stream_id", &TunnelRecvReq::stream_id),
      json::omittable("raw_frames", &TunnelRecvReq::raw_frames),
  };
  return shape;
}

const json::Shape<TunnelRecvResult>& shape_of(json::For<TunnelRecvResult>) {
  static const json::Shape<TunnelRecvResult> shape{
      json::required("data_b64", &TunnelRecvResult::data, json::base64),
      json::required("finished", &TunnelRecvResult::finished),
      json::optional("error", &TunnelRecvResult::error),
  };
  return shape;
}

const json::Shape<TunnelClearReq>& shape_of(json::For<TunnelClearReq>) {
  static const json::Shape<TunnelClearReq> shape{
      json::required("owner", &TunnelClearReq::owner),
      json::required("shell_id", &TunnelClearReq::shell_id),
  };
  return shape;
}

ipc::RawBody raw_body(TunnelSendReq request) {
  return {.letter = send_letter,
          .session_id = request.stream_id,
          .flags = request.finish ? end_flag : std::uint8_t{0},
          .bytes = std::move(request.data)};
}

ipc::RawBody raw_body(TunnelRecvResult result) {
  return {.letter = recv_result_letter,
          .flags = result.finished ? end_flag : std::uint8_t{0},
          .bytes = std::move(result.data)};
}

Result<TunnelSendReq> tunnel_send_of(ipc::RawBody body) {
  KIV_TRY(expect(body, send_letter, TunnelSendReq::frame_kind));
  return TunnelSendReq{.stream_id = body.session_id,
                       .data = std::move(body.bytes),
                       .finish = (body.flags & end_flag) != 0};
}

Result<TunnelRecvResult> recv_result_of(ipc::RawBody body) {
  KIV_TRY(expect(body, recv_result_letter, TunnelRecvResult::frame_kind));
  return TunnelRecvResult{.data = std::move(body.bytes), .finished = (body.flags & end_flag) != 0};
}

}  // namespace kiv::shell
