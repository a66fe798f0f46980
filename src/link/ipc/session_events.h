// What the broker tells a session's subscribers unasked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"

namespace kiv::ipc {

struct OutputEvent {
  static constexpr std::string_view frame_kind = "output";
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data;
  bool sync = false;  // A repaint, which stands for all the output up to here.
};

// The same event as a client reads it: the bytes stay as the broker encoded them, so that one who
// passes them on does not decode and encode them again.
struct CodedOutputEvent {
  static constexpr std::string_view frame_kind = OutputEvent::frame_kind;
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool sync = false;
};

// The answer to an InputReq that asked for one.
struct AppliedEvent {
  static constexpr std::string_view frame_kind = "applied";
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;  // False for a repeat.
};

struct SizeEvent {
  static constexpr std::string_view frame_kind = "size";
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// To a controller whose place another has taken.
struct DisplacedEvent {
  static constexpr std::string_view frame_kind = "displaced";
  std::uint64_t session_id = 0;
  std::string by;
};

// To a viewer that fell too far behind.
struct ViewerEvictedEvent {
  static constexpr std::string_view frame_kind = "viewer_evicted";
  std::uint64_t session_id = 0;
};

struct ExitEvent {
  static constexpr std::string_view frame_kind = "exit";
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;
};

const json::Shape<OutputEvent>& shape_of(json::For<OutputEvent>);
const json::Shape<CodedOutputEvent>& shape_of(json::For<CodedOutputEvent>);
const json::Shape<AppliedEvent>& shape_of(json::For<AppliedEvent>);
const json::Shape<SizeEvent>& shape_of(json::For<SizeEvent>);
const json::Shape<DisplacedEvent>& shape_of(json::For<DisplacedEvent>);
const json::Shape<ViewerEvictedEvent>& shape_of(json::For<ViewerEvictedEvent>);
const json::Shape<ExitEvent>& shape_of(json::For<ExitEvent>);

}  // namespace kiv::ipc
