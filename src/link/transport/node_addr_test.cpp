/*
 * Checks the JSON form of address records, the naming of their families, and the making of a
 * record from a hex key. Records are read from JSON around one shared id, so a test supplies just
 * the address list.
 */
#include "link/transport/node_addr.h"

#include "base/json/json.h"
#include "base/os/testing/results.h"
#include "base/text/ascii.h"
#include "core/protocol/identity.h"

namespace kiv::transport {
namespace {

using os::testing::must;

const std::string id = protocol::Identity::from_seed({}).public_key().to_hex();

Result<NodeAddr> record_with(std::string_view addrs) {
  return json::read<NodeAddr>(fmt::format(R"({{"id":"{}","addrs":[{}]}})", id, addrs));
}

TEST(NodeAddr, IsWrittenSortedAndWithoutRepeats) {
  // Four addresses go in and three come out: the set drops the repeat, and the relay sorts first
  // because it is the variant's first alternative.
  const NodeAddr addr = must(record_with(
      R"({"Ip":"[2001:DB8::0001]:7"},{"Ip":"192.0.2.1:7"},{"Relay":"r"},{"Ip":"192.0.2.1:7"})"));
  EXPECT_EQ(json::write(addr),
            R"({"id":")" + id +
                R"(","addrs":[{"Relay":"r"},{"Ip":"192.0.2.1:7"},{"Ip":"[2001:db8::1]:7"}]})");
  for (const auto* bad : {R"({"Ip":"host:7"})", "{}", R"({"Ip":"192.0.2.1:7","Relay":"r"})"}) {
    EXPECT_FALSE(record_with(bad)) << bad;
  }
}

TEST(NodeAddr, NamesItsFamilies) {
  for (const auto& [addrs, families] : std::vector<std::pair<std::string_view, std::string_view>>{
           {R"({"Relay":"r"})", "none"},
           {R"({"Ip":"192.0.2.1:7"},{"Ip":"192.0.2.2:7"})", "IPv4-only"},
           {R"({"Ip":"[::1]:7"})", "IPv6-only"},
           {R"({"Ip":"[::1]:7"},{"Ip":"192.0.2.1:7"})", "IPv4+IPv6"}}) {
    EXPECT_EQ(families_of(must(record_with(addrs))), families);
  }
}

TEST(NodeAddr, IsMadeOnlyForARealKey) {
  EXPECT_EQ(addr_for_node_hex(text::ascii_upper(id)), must(record_with("")));
  // This has the full 64 hex digits, so it must be refused for its value, unlike the others, which
  // fail on length or on a non-hex digit.
  const std::string no_point = "02" + std::string(62, '0');
  for (const std::string& bad : {id.substr(1), id + "0", "g" + id.substr(1), no_point}) {
    EXPECT_EQ(addr_for_node_hex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kiv::transport
