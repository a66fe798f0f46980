// Unpredictable bytes from the operating system.
#pragma once

#include <cstddef>
#include <string>

#include "base/text/bytes.h"

namespace kiv::crypto {

void fill_random(void* data, std::size_t size);

template <std::size_t N>
ByteArray<N> random_bytes() {
  ByteArray<N> bytes;
  fill_random(bytes.data(), N);
  return bytes;
}

// `bytes` random bytes as twice as many lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);

// A version 4 UUID, hyphenated and in lower case.
std::string mint_uuid_v4();

}  // namespace kiv::crypto
