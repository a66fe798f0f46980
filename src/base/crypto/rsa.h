#pragma once

#include "base/text/bytes.h"
#include "base/text/result.h"

namespace kiv::crypto {

// Whether `signature` is an RSASSA-PKCS1-v1_5 signature with SHA-256 of `message`. Fails, with the
// decoder's text, when the key is not the DER SubjectPublicKeyInfo of an RSA key.
Result<bool> rsa_verify_sha256(ByteView public_key_der, ByteView message, ByteView signature);

}  // namespace kiv::crypto
