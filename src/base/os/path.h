// Paths. They are worked on with base/os/file.h, which reports failures as values; the throwing
// operations of std::filesystem are not used.
#pragma once

#include <filesystem>

#include <fmt/format.h>

namespace kiv {

using Path = std::filesystem::path;

}  // namespace kiv

// Paths format as they are, without quotes.
template <>
struct fmt::formatter<kiv::Path> : fmt::formatter<fmt::string_view> {
  auto format(const kiv::Path& path, auto& context) const {
    return formatter<fmt::string_view>::format(path.native(), context);
  }
};
