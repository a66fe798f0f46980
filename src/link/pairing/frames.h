// What the two sides of a pairing say, and its bytes:
//
//   initiator                responder
//   Hello           →
//                   ←        Announce
//   Spake1          →
//                   ←        Spake2
//   Confirm         →
//                   ←        Done, Seed
//
// Either side may send Abort in place of its next frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/trust/modes.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_seed.h"
#include "link/pairing/spake.h"
#include "link/pairing/wire_error.h"

namespace kiv::pairing {

// Of a frame, and of any field in one.
inline constexpr std::size_t max_frame_size = 65'536;

// What a joiner says of itself.
struct NodeIntro {
  std::string label;
  std::string machine_id;

  bool operator==(const NodeIntro&) const = default;
};

// A peer may send any other number.
enum class AbortReason : std::uint8_t {
  busy = 1,
  rate_limited = 2,
  step_outside_window = 3,
  unknown_subnet = 4,
  cannot_answer = 5,
  wrong_code = 6,  // The only one that an initiator sends.
};

namespace frame {

struct Abort {
  static constexpr std::string_view name = "Abort";
  AbortReason reason{};
  std::uint64_t detail = 0;  // Of `rate_limited`: the seconds to wait.

  bool operator==(const Abort&) const = default;
};

struct Hello {
  static constexpr std::string_view name = "Hello";
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<NodeIntro> intro;

  bool operator==(const Hello&) const = default;
};

struct Announce {
  static constexpr std::string_view name = "Announce";
  std::uint64_t epoch = 0;

  bool operator==(const Announce&) const = default;
};

struct Spake1 {
  static constexpr std::string_view name = "Spake1";
  std::string message;

  bool operator==(const Spake1&) const = default;
};

// One answer for each code that the responder takes at the step. The first is the members' code
// of the step itself, and a second, where the subnet has one, the admins'; the others follow. A
// peer that reads only the first two is still answered for those.
struct Spake2 {
  static constexpr std::string_view name = "Spake2";
  static constexpr std::size_t most_answers = 4;
  std::vector<SpakeAnswer> answers;  // One or more.

  bool operator==(const Spake2&) const = default;
};

struct Confirm {
  static constexpr std::string_view name = "Confirm";
  ConfirmTag tag{};

  bool operator==(const Confirm&) const = default;
};

struct Done {
  static constexpr std::string_view name = "Done";
  bool accepted = false;

  bool operator==(const Done&) const = default;
};

struct Seed {
  static constexpr std::string_view name = "Seed";
  trust::SubnetSeed seed{};
  std::uint64_t epoch = 0;
  // Their `subnet` does not travel, and arrives empty.
  std::vector<trust::RosterEntry> members;
  std::vector<trust::Tombstone> tombstones;
  std::optional<trust::SubnetSeed> admin_seed;
  std::optional<trust::Mode> mode;

  bool operator==(const Seed&) const = default;
};

}  // namespace frame

// A frame's first byte is its place in this list.
using Frame = std::variant<frame::Abort, frame::Hello, frame::Announce, frame::Spake1,
                           frame::Spake2, frame::Confirm, frame::Done, frame::Seed>;

std::string encode_frame(const Frame& frame);
// Ignores bytes after the last that it knows. Every failure is of kind `protocol`.
WireResult<Frame> decode_frame(ByteView body);

// What a responder's Abort means to the initiator that asked for `subnet`.
PairWireError map_abort(const frame::Abort& abort, std::string_view subnet);
// "expected Spake1, got Confirm".
PairWireError unexpected(std::string_view expected, const Frame& got);

}  // namespace kiv::pairing
