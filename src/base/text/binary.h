// Binary records: big-endian integers, and fields that carry their length in 32 bits before them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/text/bytes.h"
#include "base/text/result.h"

namespace kiv::text {

template <std::unsigned_integral T>
constexpr ByteArray<sizeof(T)> to_big_endian(T number) {
  ByteArray<sizeof(T)> bytes{};
  for (std::size_t at = 0; at < sizeof(T); ++at) {
    bytes[at] = static_cast<std::uint8_t>(number >> (8 * (sizeof(T) - 1 - at)));
  }
  return bytes;
}

// Of the first bytes, which must be there.
template <std::unsigned_integral T>
constexpr T from_big_endian(ByteView bytes) {
  T number = 0;
  for (const std::uint8_t byte : bytes.first(sizeof(T))) number = (number << 8) | byte;
  return number;
}

// `ByteWriter().u8(tag).field(name).u64(epoch).take()`
class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t number) { return raw(to_big_endian(number)); }
  ByteWriter& u16(std::uint16_t number) { return raw(to_big_endian(number)); }
  ByteWriter& u32(std::uint32_t number) { return raw(to_big_endian(number)); }
  ByteWriter& u64(std::uint64_t number) { return raw(to_big_endian(number)); }
  ByteWriter& field(ByteView bytes) { return u32(bytes.size()).raw(bytes); }
  ByteWriter& raw(ByteView bytes) {
    bytes_ += bytes.chars();
    return *this;
  }

  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Safe on any input, which it borrows. Reading past the end fails with "frame truncated".
class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : rest_(bytes.chars()) {}

  bool at_end() const { return rest_.empty(); }

  Result<std::uint8_t> u8() { return number<std::uint8_t>(); }
  Result<std::uint16_t> u16() { return number<std::uint16_t>(); }
  Result<std::uint32_t> u32() { return number<std::uint32_t>(); }
  Result<std::uint64_t> u64() { return number<std::uint64_t>(); }
  // One that claims more than `limit` bytes fails with "field length out of range".
  Result<std::string_view> field(std::size_t limit = SIZE_MAX);
  // A field that must be text; otherwise it fails with "<what> not utf-8".
  Result<std::string> text_field(std::string_view what, std::size_t limit = SIZE_MAX);
  Result<std::string_view> raw(std::size_t size);

  template <std::size_t N>
  Result<ByteArray<N>> array() {
    return *to_byte_array<N>(KIV_TRY(raw(N)));
  }

 private:
  template <class T>
  Result<T> number() {
    return from_big_endian<T>(KIV_TRY(raw(sizeof(T))));
  }

  std::string_view rest_;
};

}  // namespace kiv::text
