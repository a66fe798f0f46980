// The phrases by which a session's controller tells the broker's refusals apart, as those of
// error_texts.h.
#pragma once

#include <string_view>

namespace kiv::ipc::phrase {

inline constexpr std::string_view no_such_session = "no such session";
inline constexpr std::string_view controller_exclusive = "controller-exclusive";
inline constexpr std::string_view resize_in_flight = "a resize transition is already in flight";
inline constexpr std::string_view resize_failed = "resize failed";

}  // namespace kiv::ipc::phrase
