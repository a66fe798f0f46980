#pragma once

#include <cstdint>

#include "base/text/bytes.h"

namespace kiv::crypto {

// SipHash-1-3 under the all-zero key: a short fingerprint that is the same in every process and
// release. Anyone can compute it, so it proves nothing.
std::uint64_t siphash13(ByteView bytes);

}  // namespace kiv::crypto
