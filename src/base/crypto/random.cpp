/*
 * Draws bytes from libsodium's generator, which is started first, and renders them as hexadecimal
 * text or UUIDs.
 */
#include "base/crypto/random.h"

#include <sodium.h>

#include "base/crypto/libraries.h"
#include "base/text/encoding.h"

namespace kiv::crypto {

void fill_random(void* data, std::size_t size) {
  start_sodium();
  randombytes_buf(data, size);
}

std::string random_hex(std::size_t bytes) {
  std::string random(bytes, '\0');
  fill_random(random.data(), random.size());
  return text::hex_encode(random);
}

std::string mint_uuid_v4() {
  auto bytes = random_bytes<16>();
  // The low four bits stay random: 0xab becomes 0x4b.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // The version.
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // The variant.
  std::string uuid = text::hex_encode(bytes);
  // Each position counts the hyphens already inserted, so the order must stay ascending: 13 is 12
  // digits and one hyphen.
  for (const std::size_t at : {8, 13, 18, 23}) uuid.insert(at, 1, '-');
  return uuid;
}

}  // namespace kiv::crypto
