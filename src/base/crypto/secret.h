// Handling key material.
#pragma once

#include <cstddef>

#include "base/text/bytes.h"

namespace kiv::crypto {

// Overwrites with zeros, in a way that the optimiser keeps.
void wipe(void* data, std::size_t size);

// Bytes that are wiped when they go. Its `==` takes no care over timing.
template <std::size_t N>
struct Secret : ByteArray<N> {
  Secret() : ByteArray<N>{} {}
  Secret(const ByteArray<N>& bytes) : ByteArray<N>(bytes) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(this->data(), N); }
};

// Whether the two are equal, in a time that depends on their lengths alone.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace kiv::crypto
