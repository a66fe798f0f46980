// Paths. They are worked on with base/os/file.h, which reports failures as values; the throwing
// operations of std::filesystem are not used.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kiv {

using Path = std::filesystem::path;

namespace os {

// `dir / name / ...` for names that are relative (a file's name, or a few joined by '/'), read
// once: `/` copies the list of the left side's parts and then grows it part by part, which costs
// a path of a home's depth several times this.
template <std::convertible_to<std::string_view>... Names>
  requires(sizeof...(Names) > 0)
Path join(const Path& dir, const Names&... names) {
  const std::string& head = dir.native();
  std::string joined;
  joined.reserve(head.size() + (std::string_view(names).size() + ...) + sizeof...(Names));
  joined += head;
  for (const std::string_view name : {std::string_view(names)...}) {
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
  }
  return Path(std::move(joined));
}

}  // namespace os
}  // namespace kiv

// Paths format as they are, without quotes.
template <>
struct fmt::formatter<kiv::Path> : fmt::formatter<fmt::string_view> {
  auto format(const kiv::Path& path, auto& context) const {
    return formatter<fmt::string_view>::format(path.native(), context);
  }
};
