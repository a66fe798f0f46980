/*
 * Checks the search summary and the causes against small hand-made settings, with no daemon or
 * network. The first test goes through `of`, so it also covers how settings and an address record
 * become flags. The second sets the flags directly and mostly looks for parts of the text, which
 * leaves the other wording free to change.
 */
#include "app/cli/subnet/join_network.h"

#include <gmock/gmock.h>

#include "base/json/json.h"

namespace kiv::cli::subnet {
namespace {

using testing::HasSubstr;
using testing::Not;

// Doubled braces are fmt's escape for literal ones, so only the innermost pair takes the address.
json::Value record_at(std::string_view ip) {
  return json::read<json::Value>(fmt::format(R"({{"id":"x","addrs":[{{"Ip":"{}"}}]}})", ip))
      .value();
}

TEST(JoinNetwork, SaysWhereItSearchesFromTheSettings) {
  home::DaemonConfig config;
  EXPECT_EQ(JoinNetwork::of(config, {}).searched(), "LAN");
  config.lookup_servers = {"198.51.100.1:6881"};
  config.relay_servers = {{.url = "turn:198.51.100.1:3478"}};
  EXPECT_EQ(JoinNetwork::of(config, {}).searched(), "LAN + DHT + relay");
  // The relay server stays in the list, which shows that the disabled mode wins over it.
  config.relay = home::RelayMode::disabled;
  EXPECT_EQ(JoinNetwork::of(config, {}).searched(), "LAN + DHT");
  EXPECT_TRUE(JoinNetwork::of(config, record_at("10.1.0.2:4433")).only_private);
  EXPECT_FALSE(JoinNetwork::of(config, record_at("198.51.100.2:4433")).only_private);
}

TEST(JoinNetwork, NamesTheCausesThatFit) {
  const std::vector<std::string> lan = {"10.2.0.2:4433"};
  const JoinNetwork alone{};
  EXPECT_THAT(alone.causes({}, false), HasSubstr("only this LAN was searched"));
  // Every condition fails: a member answered, its address is public, and neither lookup nor
  // only_private is set.
  EXPECT_EQ(alone.causes({"198.51.100.2:4433"}, true), "");

  const JoinNetwork behind_a_router{.lookup = true, .only_private = true};
  const std::string both = behind_a_router.causes(lan, true);
  EXPECT_THAT(both, HasSubstr("The member offers only private addresses (10.2.0.2:4433)"));
  EXPECT_THAT(both, HasSubstr("Both machines are behind routers"));
  EXPECT_THAT(both, HasSubstr("No relay server is configured here"));
  EXPECT_THAT(behind_a_router.causes({}, false), HasSubstr("This machine is behind a router"));

  // A search of the LAN alone that met nobody: the way past the LAN is not why.
  const JoinNetwork lan_only{.only_private = true};
  EXPECT_THAT(lan_only.causes({}, false), HasSubstr("only this LAN was searched"));
  EXPECT_THAT(lan_only.causes({}, false), Not(HasSubstr("NAT")));
  EXPECT_THAT(lan_only.causes({}, false), Not(HasSubstr("relay")));
  EXPECT_THAT(lan_only.causes(lan, true), HasSubstr("Both machines are behind routers"));

  const JoinNetwork relayed{.relay = true, .lookup = true, .only_private = true};
  // The line on private addresses still appears here, so its wording must not contain "relay"
  // either.
  EXPECT_THAT(relayed.causes(lan, true), Not(HasSubstr("relay")));
  EXPECT_THAT(relayed.causes(lan, true), Not(HasSubstr("Both machines")));
}

}  // namespace
}  // namespace kiv::cli::subnet
