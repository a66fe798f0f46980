// A datagram on a relayed or traversing path: a relay server's answer, data that it relays from
// a peer, or anyone's noise. A message that decodes encodes to as many bytes, which decode to the
// same message, and every address in it is written again as the same address.
#include "link/transport/path/stun.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"

using namespace kiv;
using namespace kiv::transport;

namespace {

bool same(const stun::Message& one, const stun::Message& other) {
  return one.method == other.method && one.kind == other.kind &&
         one.transaction == other.transaction && one.attrs == other.attrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const auto message = stun::decode(datagram);
  if (!message) return 0;
  const std::string bytes = stun::encode(*message);
  FUZZ_CHECK(bytes.size() == datagram.size());
  const auto again = stun::decode(bytes);
  FUZZ_CHECK(again && same(*again, *message));

  if (const auto code = message->error_code()) FUZZ_CHECK(*code >= 0 && *code < 800);
  for (const auto type : {stun::attr::xor_mapped_address, stun::attr::xor_relayed_address,
                          stun::attr::xor_peer_address}) {
    for (const auto& addr : message->find_addresses(type)) {
      stun::Message written{.transaction = message->transaction};
      written.add_address(type, addr);
      FUZZ_CHECK(written.find_address(type) == addr);
    }
  }
  return 0;
}
