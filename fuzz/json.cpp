// JSON text from anywhere: whatever parses is written again, and that reads back the same.
#include "base/json/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(text);
  if (!value) return 0;
  for (const auto layout : {json::Layout::compact, json::Layout::pretty}) {
    const std::string written = json::write(*value, layout);
    const auto again = json::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(json::write(*again, layout) == written);
  }
  return 0;
}
