#include "service/firewall/ufw.h"

#include <gmock/gmock.h>

#include "service/firewall/testing/canned_tools.h"
#include "service/firewall/testing/shown.h"

namespace kiv::firewall {
namespace {

using testing::CannedTools;
using testing::shown;

constexpr std::string_view opaque =
    "error: UFW is installed but its activity/rules are opaque; refusing backend fallback: ";
constexpr std::string_view unavailable =
    "error: UFW configuration/service exists but ufw is unavailable; refusing backend fallback";

class UfwTest : public ::testing::Test {
 protected:
  CannedTools tools;
  HostPaths host = tools.host();
};

TEST_F(UfwTest, WithoutTheToolOnlyAConfigurationOrAPresentUnitForbidsTheFallback) {
  const struct {
    const char* unit;  // What systemctl says, or null for a systemctl that fails.
    bool config_dir;
    std::string expected;
  } cases[] = {
      {"inactive", false, "false"},
      {"failed", false, std::string(unavailable)},
      {"active", false, std::string(unavailable)},
      {nullptr, false, "false"},
      {"inactive", true, std::string(unavailable)},
  };
  for (const auto& [unit, config_dir, expected] : cases) {
    const CannedTools local;
    if (unit) {
      local.say("systemctl", fmt::format("{}\n", unit));
    } else {
      local.say("systemctl", "", 1);
    }
    HostPaths paths = local.host();
    if (config_dir) paths.ufw_dir = "/";
    EXPECT_EQ(shown(ufw_active(paths)), expected) << (unit ? unit : "failing") << config_dir;
  }
}

TEST_F(UfwTest, TheStatusDecidesAndOnlyAConfigurationThatIsOffExcusesAnUnreadableOne) {
  tools.dir().write("etc/ufw/ufw.conf", "ENABLED=yes\nENABLED=no\n");
  tools.say("systemctl", "inactive\n");
  const struct {
    std::string status;
    int exit;
    std::string expected;
  } cases[] = {
      {"Status: active\n\nTo Action From\n22 ALLOW Anywhere # inactive\n", 0, "true"},
      {"  Status: inactive \n", 0, "false"},
      {"Status: inactive\nmore\n", 0, "false"},  // Unrecognised, but the last ENABLED says off.
      {"", 1, "false"},
  };
  for (const auto& [status, exit, expected] : cases) {
    tools.say("ufw", status, exit);
    EXPECT_EQ(shown(ufw_active(host)), expected) << status;
  }

  tools.dir().write("etc/ufw/ufw.conf", "ENABLED=no\nENABLED=yes\n");
  tools.say("ufw", "need root\n", 1);
  EXPECT_EQ(shown(ufw_active(host)), fmt::format("{}{}/bin/ufw: exit exit status: 1: ", opaque,
                                                 tools.dir().path().native()));
  tools.dir().write("etc/ufw/ufw.conf", "ENABLED=no\n");
  tools.say("systemctl", "active\n");
  tools.say("ufw", "Status: confused\n");
  EXPECT_EQ(shown(ufw_active(host)), fmt::format("{}unrecognized ufw status output", opaque));
}

TEST_F(UfwTest, NumberedRulesAreReadWholeOrNotAtAll) {
  tools.say("ufw",
            "Status: active\n\n"
            "     To                         Action      From\n"
            "     --                         ------      ----\n"
            "[ 2] 5470/tcp      ALLOW IN    Anywhere     # x\n"
            "[ 0] 22/tcp (v6)   ALLOW IN    Anywhere (v6)   # a # b \r\n"
            "[+7] 80\n");
  const auto rules = ufw_rules(host);
  ASSERT_TRUE(rules) << rules.error().text;
  EXPECT_EQ(*rules, (std::vector<UfwRule>{{2, "5470/tcp ALLOW IN Anywhere", "x"},
                                          {0, "22/tcp (v6) ALLOW IN Anywhere (v6)", "a # b"},
                                          {7, "80", ""}}));

  tools.say("ufw", "Status: active\n");
  EXPECT_EQ(ufw_rules(host), std::vector<UfwRule>{});

  const struct {
    std::string listing;
    std::string expected;
  } failures[] = {
      {"Status: inactive\n", "error: UFW is inactive or its numbered rule listing is unrecognized"},
      {"Status: active\nDefault: deny (incoming)\n",
       "error: unrecognized UFW numbered rule output; full scope cannot be established"},
      {"Status: active\n[ 1 22/tcp ALLOW IN Anywhere\n",
       "error: unrecognized UFW numbered rule output; full scope cannot be established"},
      {"Status: active\n[-1] 22/tcp ALLOW IN Anywhere\n", "error: invalid UFW rule number"},
      {"Status: active\n[] 22/tcp ALLOW IN Anywhere\n", "error: invalid UFW rule number"},
      {"Status: active\n[4294967296] 22/tcp ALLOW IN Anywhere\n", "error: invalid UFW rule number"},
  };
  for (const auto& [listing, expected] : failures) {
    tools.say("ufw", listing);
    EXPECT_EQ(shown(ufw_rules(host)), expected) << listing;
  }
}

TEST(UfwScope, OnlyOneTcpPortFromAnywhereInEitherFamily) {
  const struct {
    std::string rule;
    std::string expected;
  } cases[] = {
      {"5470/tcp ALLOW IN Anywhere", "5470 v4"},
      {"5470/tcp (v6) ALLOW IN Anywhere (v6)", "5470 v6"},
      {"5470 ALLOW IN Anywhere",
       "error: owned UFW rule 3 is not a single TCP port; left untouched"},
      {"5470/udp ALLOW IN Anywhere",
       "error: owned UFW rule 3 is not a single TCP port; left untouched"},
      {"0/tcp ALLOW IN Anywhere",
       "error: owned UFW rule 3 is not a single TCP port; left untouched"},
      {"5470:5480/tcp ALLOW IN Anywhere",
       "error: owned UFW rule 3 is not a single TCP port; left untouched"},
      {"5470/tcp ALLOW IN 10.0.0.0/8",
       "error: owned UFW rule 3 has unrecognized/restricted scope; left untouched"},
      {"5470/tcp on eth0 ALLOW IN Anywhere",
       "error: owned UFW rule 3 has unrecognized/restricted scope; left untouched"},
      {"5470/tcp DENY IN Anywhere",
       "error: owned UFW rule 3 has unrecognized/restricted scope; left untouched"},
  };
  for (const auto& [rule, expected] : cases) {
    const auto scope = ufw_scope({.number = 3, .rule = rule});
    const std::string got =
        scope ? fmt::format("{} {}", scope->port, scope->ipv6 ? "v6" : "v4") : shown(scope);
    EXPECT_EQ(got, expected) << rule;
  }
}

TEST_F(UfwTest, ConfiguredRulesAreSearchedForAMarkerOfAnyBinder) {
  const struct {
    std::string added;
    std::string expected;
  } cases[] = {
      {"Added user rules (see 'ufw status' for running firewall):\n"
       "ufw allow 5470/tcp comment 'kiv-bootstrap-v1-0123'\n",
       "true"},
      {"Added user rules (see 'ufw status' for running firewall):\nufw allow 22/tcp\n", "false"},
      {"ufw allow 5470/tcp comment 'kiv-bootstrap-v1-0123'\n",
       "error: unrecognized UFW configured-rule listing; cannot prove cleanup"},
  };
  for (const auto& [added, expected] : cases) {
    tools.say("ufw", added);
    EXPECT_EQ(shown(ufw_config_owned(host)), expected) << added;
  }
}

}  // namespace
}  // namespace kiv::firewall
