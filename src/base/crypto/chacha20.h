#pragma once

#include <string>

#include "base/text/bytes.h"

namespace kiv::crypto {

// The bytes XOR the ChaCha20 keystream (RFC 8439) from block 0: it both encrypts and decrypts.
// Authentication is the caller's job.
std::string chacha20_xor(const ByteArray<32>& key, const ByteArray<12>& nonce, ByteView bytes);

}  // namespace kiv::crypto
