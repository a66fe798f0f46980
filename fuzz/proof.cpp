// What members send each other to prove that they belong: proof frames, and the rosters that
// follow them. The first byte picks which. Whatever decodes encodes to the same bytes, for a
// malformed or surplus byte is refused; but a roster's addresses travel as JSON text and are read
// as values, so that a roster with any reads back as the same rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "link/pairing/roster_message.h"
#include "link/pairing/seed_proof.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ByteView bytes(std::span(data + 1, size - 1));
  const std::string_view original(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto frame = pairing::SeedProofFrame::decode(bytes);
    if (frame) FUZZ_CHECK(frame->encode() == original);
  } else {
    const auto roster = pairing::dec_roster(bytes);
    if (!roster) return 0;
    const std::string encoded = pairing::enc_roster(*roster);
    const auto again = pairing::dec_roster(ByteView(encoded));
    FUZZ_CHECK(again && again->members == roster->members &&
               again->tombstones == roster->tombstones);
    if (std::ranges::none_of(roster->members,
                             [](const auto& row) { return row.address.has_value(); })) {
      FUZZ_CHECK(encoded == original);
    }
  }
  return 0;
}
