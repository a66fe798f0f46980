// A reply of the wide-area lookup, from any node of it. What decodes encodes again to a text that
// decodes to the same, and no record in it is taken unless the key signed it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/protocol/identity.h"
#include "link/transport/lookup/bencode.h"
#include "link/transport/lookup/published_record.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  const auto message = transport::bencode::decode(packet);
  if (!message) return 0;
  const std::string text = transport::bencode::encode(*message);
  const auto again = transport::bencode::decode(text);
  FUZZ_CHECK(again && transport::bencode::encode(*again) == text);
  static const auto key = protocol::Identity::from_seed({}).public_key();
  if (const auto* reply = message->find("r")) FUZZ_CHECK(!transport::check_record(key, *reply));
  return 0;
}
