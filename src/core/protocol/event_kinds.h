// The words for what happens in a session. They are compared exactly, case included.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kiv::protocol {

// What the I/O event bus forwards.
inline constexpr std::array<std::string_view, 7> io_kinds = {
    "MSG_IN", "MSG_OUT", "COMMUNE", "COMMUNE_FAIL", "TOOL_USE", "USER_INPUT", "AGENT_OUTPUT",
};
bool is_io_kind(std::string_view kind);

// What starts a new session of an endpoint.
inline constexpr std::array<std::string_view, 3> boundary_kinds = {"boot", "clear", "compact"};
bool is_boundary_kind(std::string_view kind);

inline constexpr std::size_t max_payload_bytes = 16'384;

struct BoundedPayload {
  std::string_view text;  // Borrowed from the payload.
  bool truncated;
};

// As much of an I/O event's payload as fits the bound, in whole characters.
BoundedPayload bound_payload(std::string_view payload);

}  // namespace kiv::protocol
