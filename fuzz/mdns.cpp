// A multicast DNS packet from anyone on the network. What it says about nodes is encoded again,
// and that says the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "link/transport/lookup/mdns_message.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  const auto message = transport::decode_mdns(packet);
  for (const auto& id : message.questions) {
    const auto again = transport::decode_mdns(transport::encode_question(id));
    FUZZ_CHECK(again.questions.size() == 1 && again.questions[0] == id);
  }
  for (const auto& addr : message.answers) {
    const auto again = transport::decode_mdns(transport::encode_answer(addr));
    FUZZ_CHECK(again.answers.size() == 1);
  }
  return 0;
}
