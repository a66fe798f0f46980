// A message sent whole by the daemon: the command hands over what it was given, and the daemon
// finds who is sending from the connection's peer, passes the gate, composes and delivers. The
// request and the verdict are the courier's own records (courier::SendRequest, courier::Verdict);
// these are the frames between them.
//
//   command                      daemon
//   send-message       ───►
//                      ◄───      ErrorEvent  a message that is the command's to send, or
//                      ◄───      SendLine    each line written to standard error on the way
//                      ◄───      SendBegun   once composed, before any road is tried
//                      ◄───      send-done   the verdict, with its fate
//
// A command that has not seen SendBegun when the connection ends, or is refused, may send the
// message itself: nothing has been delivered. After it, the message may have gone, and is looked
// up first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"

namespace kiv::ipc {

// The command prints it as its own, as it comes.
struct SendLine {
  static constexpr std::string_view frame_kind = "send-line";
  std::string text;  // As it is written, with its line end.
};

struct SendBegun {
  static constexpr std::string_view frame_kind = "send-begun";
  std::string from;   // What the message names as its sender.
  std::string event;  // As it goes down every road.
  std::optional<std::string> proven;
  std::optional<std::string> origin;  // The sending endpoint's kind; none for the local user.
};

const json::Shape<SendLine>& shape_of(json::For<SendLine>);
const json::Shape<SendBegun>& shape_of(json::For<SendBegun>);

}  // namespace kiv::ipc
