/*
 * Copies the input into the result and has libsodium XOR the keystream over that copy in place, so
 * the caller's bytes stay unchanged.
 */
#include "base/crypto/chacha20.h"

#include <sodium.h>

#include "base/crypto/libraries.h"

namespace kiv::crypto {

std::string chacha20_xor(const ByteArray<32>& key, const ByteArray<12>& nonce, ByteView bytes) {
  start_sodium();
  std::string result(bytes.chars());
  auto* data = reinterpret_cast<std::uint8_t*>(result.data());
  crypto_stream_chacha20_ietf_xor(data, data, result.size(), nonce.data(), key.data());
  return result;
}

}  // namespace kiv::crypto
