/*
 * Feeds the input to a four-word state in 8-byte words, one round for each, then runs three
 * closing rounds and folds the state into 64 bits.
 */
#include "base/crypto/siphash.h"

#include <bit>

namespace kiv::crypto {
namespace {

struct State {
  std::uint64_t v0 = 0x736f6d6570736575;
  std::uint64_t v1 = 0x646f72616e646f6d;
  std::uint64_t v2 = 0x6c7967656e657261;
  std::uint64_t v3 = 0x7465646279746573;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// The first byte is the lowest, whatever the machine's byte order: 01 02 gives 0x0201. Takes at
// most 8 bytes, as a larger shift would be undefined.
std::uint64_t little_endian(ByteView bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    word |= std::uint64_t{bytes[i]} << (8 * i);
  }
  return word;
}

}  // namespace

std::uint64_t siphash13(ByteView bytes) {
  const std::uint64_t length = bytes.size();
  State state;
  for (; bytes.size() >= 8; bytes = bytes.subspan(8)) state.absorb(little_endian(bytes.first(8)));
  // The 0 to 7 bytes left over share the last word with the length modulo 256: 11 bytes leave 3,
  // with 11 in the top byte.
  state.absorb(little_endian(bytes) | length << 56);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace kiv::crypto
