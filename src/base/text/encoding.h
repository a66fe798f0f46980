// Bytes as text: hex, base32 and base64 (RFC 4648). A decoder fails with invalid_data and names the
// fault; it skips no white space, and refuses a last symbol whose unused bits are set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/bytes.h"
#include "base/text/result.h"

namespace kiv::text {

// Written in lower case, read in either.
std::string hex_encode(ByteView bytes);
Result<std::string> hex_decode(std::string_view text);

// Exactly N bytes, or nothing.
template <std::size_t N>
std::optional<ByteArray<N>> hex_decode_array(std::string_view text) {
  const auto bytes = hex_decode(text);
  return bytes ? to_byte_array<N>(*bytes) : std::nullopt;
}

// Upper case, with no padding.
std::string base32_encode(ByteView bytes);
Result<std::string> base32_decode(std::string_view text);

// With "+" and "/". The padding is always written and must be there.
std::string base64_encode(ByteView bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace kiv::text
