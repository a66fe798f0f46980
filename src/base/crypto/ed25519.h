// Ed25519 signatures (RFC 8032). A key pair is kept as its 32-byte seed.
#pragma once

#include "base/text/bytes.h"

namespace kiv::crypto {

ByteArray<32> ed25519_public_key(const ByteArray<32>& seed);

// Whether the bytes decompress to a point of the curve, of whatever order.
bool ed25519_is_point(const ByteArray<32>& bytes);

ByteArray<64> ed25519_sign(const ByteArray<32>& seed, ByteView message);

// False also for a signature that is not 64 bytes long, and under a key of small order.
bool ed25519_verify(const ByteArray<32>& public_key, ByteView message, ByteView signature);

}  // namespace kiv::crypto
