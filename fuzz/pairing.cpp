// The frames of a pairing, from a machine that need not be ours yet. A frame that decodes encodes
// to bytes that decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "link/pairing/frames.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = pairing::decode_frame(ByteView(std::span(data, size)));
  if (!frame) return 0;
  const std::string bytes = pairing::encode_frame(*frame);
  const auto again = pairing::decode_frame(ByteView(bytes));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *frame);
  return 0;
}
