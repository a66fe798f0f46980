// The context envelope, in which a psyche hands over what it knows:
//
//   <live-context>…</live-context> <project-context>…</project-context>
//
// Results borrow from the text given.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::protocol {

inline constexpr std::string_view live_context_tag = "live-context";
inline constexpr std::string_view project_context_tag = "project-context";

struct TwoSlice {
  std::optional<std::string_view> live;
  std::optional<std::string_view> project;

  bool operator==(const TwoSlice&) const = default;
};

// A text with neither tag is, trimmed, all live context.
TwoSlice parse_two_slice(std::string_view text);

}  // namespace kiv::protocol
