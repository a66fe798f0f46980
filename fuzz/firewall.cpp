// What the firewall tools print, as the admission reads it: the nft JSON ruleset, the numbered
// ufw listing, a firewalld policy, and the plain listings that the reachability check reads. The
// first byte picks the tool. Whatever is taken names what a command line can carry unquoted, and
// one TCP port from 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "service/firewall/firewalld.h"
#include "service/firewall/inbound_check.h"
#include "service/firewall/marker.h"
#include "service/firewall/nft.h"
#include "service/firewall/ufw.h"

using namespace kiv;
using namespace kiv::firewall;

namespace {

void read_nft(std::string_view listing) {
  const auto ruleset = nft_ruleset(listing);
  if (!ruleset) return;
  if (const auto input = nft_input(*ruleset)) {
    FUZZ_CHECK(identifier(input->table) && identifier(input->chain));
  }
  const auto owned = nft_owned(*ruleset);
  if (!owned) return;
  for (const NftRule& rule : *owned) {
    FUZZ_CHECK(rule.family == "ip" || rule.family == "ip6" || rule.family == "inet");
    FUZZ_CHECK(identifier(rule.table) && identifier(rule.chain));
    FUZZ_CHECK(is_well_formed_marker(rule.comment));
    FUZZ_CHECK(rule.port != 0);
  }
}

void read_ufw(std::string_view listing) {
  const auto rules = ufw_numbered(listing);
  if (!rules) return;
  for (const UfwRule& rule : *rules) {
    FUZZ_CHECK(rule.rule.find('#') == std::string::npos);
    FUZZ_CHECK(!rule.rule.starts_with(' ') && !rule.rule.ends_with(' '));
    FUZZ_CHECK(rule.rule.find("  ") == std::string::npos);
    if (const auto scope = ufw_scope(rule)) FUZZ_CHECK(scope->port != 0);
  }
}

void read_firewalld(std::string_view listing, View view) {
  const auto ports = policy_ports(listing, view);
  if (!ports) return;
  for (const std::uint16_t port : *ports) FUZZ_CHECK(port != 0);
}

void read_listing(std::string_view listing, std::uint16_t port) {
  const bool by_a_line = inbound::listing_admits(listing, port);
  if (by_a_line) FUZZ_CHECK(listing.find(std::to_string(port)) != std::string_view::npos);
  FUZZ_CHECK(!by_a_line || inbound::nft_ruleset_admits(listing, port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 5) {
    case 0: read_nft(text); break;
    case 1: read_ufw(text); break;
    case 2: read_firewalld(text, View::runtime); break;
    case 3: read_firewalld(text, View::permanent); break;
    default: read_listing(text, static_cast<std::uint16_t>(data[1] << 8 | data[2])); break;
  }
  return 0;
}
