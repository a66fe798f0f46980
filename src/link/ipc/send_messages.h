// A message sent whole by the daemon: the command hands over what it was given, and the daemon
// finds who is sending from the connection's peer, passes the gate, composes and delivers.
//
//   command                      daemon
//   SendReq            ───►
//                      ◄───      ErrorEvent  a message that is the command's to send, or
//                      ◄───      SendLine    each line written to standard error on the way
//                      ◄───      SendBegun   once composed, before any road is tried
//                      ◄───      SendDone    the verdict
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

struct SendReq {
  // The daemon tells a listener's target itself and leaves it to the command. The kind was named
  // anew with that: a daemon of before, which took a listener's message as it came, refuses it.
  static constexpr std::string_view frame_kind = "send-by-daemon";
  std::string target;  // The address as it was given.
  std::optional<std::string> from;
  std::string body;
  std::string window = "default";  // Or "idle_only", "active_only".
  bool ephemeral = false;
  std::string native = "no";  // Or "preferred", "forced".
  std::optional<std::string> json_payload;
  bool user_msg = false;
  std::optional<std::string> reply_to;
};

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

struct SendDone {
  static constexpr std::string_view frame_kind = "send-done";
  std::string word;
  std::string target;
  std::string node;
  std::string detail;
  std::optional<std::string> seal;
  std::uint64_t size = 0;
};

const json::Shape<SendReq>& shape_of(json::For<SendReq>);
const json::Shape<SendLine>& shape_of(json::For<SendLine>);
const json::Shape<SendBegun>& shape_of(json::For<SendBegun>);
const json::Shape<SendDone>& shape_of(json::For<SendDone>);

}  // namespace kiv::ipc
