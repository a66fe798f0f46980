#pragma once

#include <string_view>

namespace kiv {

// The release that this executable is.
inline constexpr std::string_view product_version = "0.70.0";

}  // namespace kiv
