/*
 * Checks how firewalld's activity, the ownership of the admission policy and the policy's scope
 * are read, with scripted firewall-cmd and systemctl in place of the real tools. A test sets what
 * a tool prints and its exit status, calls one function with the fixture's host, and compares the
 * result as a single string, in which an error shows as its message. An answer stays in force
 * until the next one for the same tool, so the order of set-up calls and checks matters.
 */
#include "service/firewall/firewalld.h"

#include <gmock/gmock.h>

#include "base/text/split.h"
#include "service/firewall/testing/canned_tools.h"
#include "service/firewall/testing/shown.h"

namespace kiv::firewall {
namespace {

using testing::CannedTools;
using testing::shown;

// Gives a port list and an error the same textual form, so that a table needs one expected column.
// Ports 5470 and 8080 become "ports:5470,8080", and a policy that admits no port becomes "ports:".
std::string ports_of(const Result<std::vector<std::uint16_t>>& ports) {
  if (!ports) return shown(ports);
  std::vector<std::string> words;
  for (const std::uint16_t port : *ports) words.push_back(std::to_string(port));
  return "ports:" + text::join(words, ",");
}

// A permanent listing of the policy as provisioned, with `from` written as `to`.
std::string listing(std::string_view from = "", std::string_view to = "") {
  std::string text =
      "kiv-bootstrap-tcp\n"
      "  summary: anything at all\n"
      "  description: kiv-core bootstrap TCP admission v1\n"
      "  priority: -32768\n"
      "  target: CONTINUE\n"
      "  ingress-zones: ANY\n"
      "  egress-zones: HOST\n"
      "  services: \n"
      "  ports: 5470/tcp 8080/tcp\n"
      "  protocols: \n"
      "  masquerade: no\n"
      "  forward-ports: \n"
      "  source-ports: \n"
      "  icmp-blocks: \n"
      "  rich rules: \n";
  // `from` must occur in the text exactly, with its indent and newline where given. Otherwise
  // nothing is replaced, and the row tests the provisioned policy once more.
  if (!from.empty()) text = text::replace_all(text, from, to);
  return text;
}

class FirewalldTest : public ::testing::Test {
 protected:
  CannedTools tools;
  // Built from `tools`, so it must be declared after it: members are initialised in the order of
  // declaration.
  HostPaths host = tools.host();
};

// A no takes both tools: "not running" with status 252 gives false beside an inactive unit, but an
// error beside an active one. "starting" is an error even beside an inactive unit, because the
// state was not understood.
TEST_F(FirewalldTest, ActiveWhenRunningAndOffOnlyWhenItsUnitIsDemonstrablyStopped) {
  const std::string opaque = "error: firewalld activity is opaque; refusing backend fallback: ";
  const struct {
    std::string state;
    int exit;
    std::string unit;
    std::string expected;
  } cases[] = {
      {"running\n", 0, "active", "true"},
      {"not running\n", 252, "inactive", "false"},
      {"not running\n", 252, "active",
       fmt::format("{}{}/bin/firewall-cmd: exit exit status: 252: ", opaque,
                   tools.dir().path().native())},
      {"starting\n", 0, "inactive", opaque + "unrecognized firewall-cmd --state output"},
  };
  for (const auto& [state, exit, unit, expected] : cases) {
    tools.say("firewall-cmd", state, exit);
    tools.say("systemctl", unit + "\n");
    EXPECT_EQ(shown(firewalld_active(host)), expected) << state << unit;
  }
}

TEST_F(FirewalldTest, WithoutTheToolOnlyAConfigurationOrAPresentUnitForbidsTheFallback) {
  const std::string unavailable =
      "error: firewalld configuration/service exists but firewall-cmd is unavailable; refusing "
      "backend fallback";
  // No firewall-cmd is scripted in this test, so the answer rests on the unit and the
  // configuration directory.
  tools.say("systemctl", "inactive\n");
  EXPECT_EQ(shown(firewalld_active(host)), "false");
  tools.say("systemctl", "failed\n");
  EXPECT_EQ(shown(firewalld_active(host)), unavailable);
  tools.say("systemctl", "inactive\n");
  // The root directory exists on any host and so stands for a configuration that is present. The
  // unit was set back to inactive first, which leaves the directory as the sole cause of the
  // error.
  host.firewalld_dir = "/";
  EXPECT_EQ(shown(firewalld_active(host)), unavailable);
}

TEST_F(FirewalldTest, ThePolicyIsOwnedOnlyWithTheExactDescription) {
  // Rewrites the script for each pair of answers. The first pattern matches the whole argument
  // string, so a query for the policies without --permanent would print nothing and the policy
  // would seem missing.
  const auto answer = [&](std::string_view policies, std::string_view description) {
    tools.script("firewall-cmd", fmt::format("case \"$*\" in\n"
                                             "'--permanent --get-policies') echo '{}' ;;\n"
                                             "*--get-description) echo '{}' ;;\n"
                                             "esac",
                                             policies, description));
    return shown(policy_owned(host));
  };
  EXPECT_EQ(answer("allow-host-ipv6", ""), "false");
  EXPECT_EQ(answer("", ""), "false");
  // The policy is found as the second of two names, and the space that ends its description does
  // not count against it. The next check shows that letter case does: "tcp" for "TCP" is a foreign
  // policy.
  EXPECT_EQ(answer("a kiv-bootstrap-tcp", "kiv-core bootstrap TCP admission v1 "), "true");
  EXPECT_EQ(answer("kiv-bootstrap-tcp", "kiv-core bootstrap tcp admission v1"),
            "error: firewalld policy kiv-bootstrap-tcp lacks the exact bootstrap ownership "
            "description; left untouched");
}

// Each row alters one thing in the provisioned listing. A missing summary is accepted, as it says
// nothing of scope, while a missing masquerade line is refused like a wrong one. A field that is
// unknown or given twice is refused too, so that no part of the scope goes unread.
TEST_F(FirewalldTest, ThePolicysWholeScopeMustBeTheUnrestrictedShape) {
  const std::string unsupported = "; full unrestricted TCP scope cannot be established";
  const struct {
    std::string listing;
    std::string expected;
  } cases[] = {
      {listing(), "ports:5470,8080"},
      {listing("ports: 5470/tcp 8080/tcp", "ports: "), "ports:"},
      {listing("  summary: anything at all\n", ""), "ports:5470,8080"},
      {listing("5470/tcp 8080", "5470/udp 8080"),
       "error: firewalld policy kiv-bootstrap-tcp contains a non-single-TCP admission; left "
       "untouched"},
      {listing("5470/tcp", "5470-5480/tcp"),
       "error: firewalld policy kiv-bootstrap-tcp contains a non-single-TCP admission; left "
       "untouched"},
      {listing("services: ", "services: ssh"),
       "error: firewalld policy kiv-bootstrap-tcp has unsupported services" + unsupported},
      {listing("ingress-zones: ANY", "ingress-zones: public"),
       "error: firewalld policy kiv-bootstrap-tcp has unsupported ingress-zones" + unsupported},
      {listing("  masquerade: no\n", ""),
       "error: firewalld policy kiv-bootstrap-tcp has unsupported masquerade" + unsupported},
      {listing("  ports: 5470/tcp 8080/tcp\n", ""), "error: firewalld policy has no ports field"},
      {listing("  rich rules: \n", "  rich rules: \n  disable: yes\n"),
       "error: firewalld policy kiv-bootstrap-tcp is disabled"},
      {listing("  rich rules: \n", "  rich rules: \n  disable: no\n"), "ports:5470,8080"},
      {listing("  rich rules: \n", "  rich rules: \n  log: on\n"),
       "error: firewalld policy kiv-bootstrap-tcp contains unrecognized scope fields"},
      {listing("  target: CONTINUE\n", "  target: CONTINUE\n  target: ACCEPT\n"),
       "error: duplicate firewalld policy scope field"},
      {listing("  rich rules: \n", "  rich rules: \n\n"),
       "error: unrecognized firewalld policy scope output"},
      {listing("kiv-bootstrap-tcp\n", "kiv-bootstrap-tcp (active)\n"),
       "error: firewalld policy kiv-bootstrap-tcp has an unexpected activity state"},
      {"", "error: firewalld policy kiv-bootstrap-tcp has an unexpected activity state"},
  };
  for (const auto& [text, expected] : cases) {
    tools.say("firewall-cmd", text);
    EXPECT_EQ(ports_of(policy_snapshot(host, View::permanent)), expected) << text;
  }
  // The same header that the table refuses for the permanent view is the one expected of the
  // running policy.
  tools.say("firewall-cmd", listing("kiv-bootstrap-tcp\n", "kiv-bootstrap-tcp (active)\n"));
  EXPECT_EQ(ports_of(policy_snapshot(host, View::runtime)), "ports:5470,8080");
}

TEST_F(FirewalldTest, ARunningPolicyIsRequiredAndNeverCreated) {
  // The running configuration names no policy: the script prints an empty line. The whole message
  // is compared because it is the operator's instruction for provisioning the policy.
  tools.script("firewall-cmd", fmt::format("case \"$*\" in\n"
                                           "--get-policies) echo ;;\n"
                                           "esac"));
  EXPECT_EQ(shown(firewalld_policy(host)),
            "error: firewalld needs a preprovisioned owned kiv-bootstrap-tcp policy (description "
            "'kiv-core bootstrap TCP admission v1', target CONTINUE, priority -32768, ingress ANY, "
            "egress HOST). Creating runtime policy definitions requires a manager reload; "
            "bootstrap will not discard unrelated runtime rules by reloading firewalld");
}

}  // namespace
}  // namespace kiv::firewall
