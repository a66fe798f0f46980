// Bytes are owned by a std::string, or by a ByteArray when their number is fixed.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// A parameter that borrows bytes, whichever of the usual types holds them.
class ByteView : public std::span<const std::uint8_t> {
 public:
  using span::span;
  ByteView(span bytes) : span(bytes) {}
  ByteView(std::string_view text)
      : span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
  ByteView(const char* text) : ByteView(std::string_view(text)) {}

  std::string_view chars() const { return {reinterpret_cast<const char*>(data()), size()}; }
};

// A copy of the bytes; nothing unless there are exactly N.
template <std::size_t N>
std::optional<ByteArray<N>> to_byte_array(ByteView bytes) {
  if (bytes.size() != N) return std::nullopt;
  ByteArray<N> array;
  std::memcpy(array.data(), bytes.data(), N);
  return array;
}

}  // namespace kiv
