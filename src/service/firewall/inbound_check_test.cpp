/*
 * Checks the inbound UDP check from its text matching up to its probes. The matching and deciding
 * tests pass listings and states in directly and need no tool. The probe tests put scripted tools
 * where the probes look them up and compare the resulting state as text, and the last two tests
 * cover the time limit on a tool and the switch for the placement step.
 */
#include "service/firewall/inbound_check.h"

#include <gmock/gmock.h>

#include "base/os/process_identity.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "base/text/split.h"
#include "service/firewall/testing/canned_tools.h"

namespace kiv::firewall::inbound {
namespace {

using namespace std::chrono_literals;
using testing::CannedTools;

// Shows the listing along with the state, so a comparison also covers the text that a probe passes
// on.
std::string state_of(const FwState& state) {
  if (const auto* rules = std::get_if<Rules>(&state)) return "rules: " + rules->text;
  if (std::holds_alternative<Absent>(state)) return "absent";
  if (std::holds_alternative<Inactive>(state)) return "inactive";
  return "unreadable";
}

// Writes a verdict as its kind, the firewall and the command for the operator, so that one string
// checks all three. The cast gives std::visit the variant that the verdict derives from.
std::string verdict_of(const trust::InboundVerdict& verdict) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time because `fix` and `check` each belong to one
        // alternative; an ordinary if would not compile for the others.
        if constexpr (std::is_same_v<V, trust::inbound::Blocked>) {
          return fmt::format("blocked {}: {}", v.firewall, v.fix);
        } else if constexpr (std::is_same_v<V, trust::inbound::Unverified>) {
          return fmt::format("unverified {}: {}", v.firewall, v.check);
        } else if constexpr (std::is_same_v<V, trust::inbound::Ok>) {
          return "ok";
        } else {
          // Unknown ends up here, the verdict when no backend is active.
          return "other";
        }
      },
      static_cast<const trust::InboundVerdict::variant&>(verdict));
}

TEST(ListingAdmits, ThePortIsMatchedWholeWithItsOwnProtocol) {
  // The refused rows are near misses of 4433/udp: a longer number at either end, the right number
  // with tcp, the number without a protocol, a source port, and a rule that names the port to
  // refuse it.
  const struct {
    std::string listing;
    bool admits;
  } cases[] = {
      {"status: active\n4433/udp                   allow       anywhere\n", true},
      {"4433/udp (v6)              ALLOW       Anywhere (v6)\n", true},
      {"4433/udp                   DENY        Anywhere\n", false},
      {"4433/udp                   REJECT      Anywhere\n", false},
      {"14433/udp                  ALLOW       Anywhere\n", false},
      {"4433/tcp 22/udp\n", false},
      {"44330/udp 4433/tcp\n", false},
      {"22/tcp 4433/udp\n", true},
      {"4433\n", false},
      {"table inet filter {\n\tchain input {\n\t\tudp dport 4433 accept\n\t}\n}\n", true},
      {"\t\tudp dport { 53, 4433, 5353 } counter packets 0 bytes 0 accept\n", true},
      {"\t\tudp dport { 53, 44330 } accept\n", false},
      {"\t\tudp dport 44331 accept\n\t\tudp sport 4433 accept\n", false},
      {"\t\ttcp dport 4433 accept\n", false},
      {"\t\tudp dport 4433 drop\n", false},
      {"", false},
  };
  for (const auto& [listing, admits] : cases) {
    EXPECT_EQ(listing_admits(listing, 4433), admits) << listing;
    // Checked in one direction only. An empty text admits nothing as a listing, but as a ruleset
    // it has no chain that filters arrivals and so admits every port.
    if (admits) {
      EXPECT_TRUE(nft_ruleset_admits(listing, 4433)) << listing;
    }
  }
}

// By the policy of the chains hooked at input, unless a rule of one may refuse the packet.
TEST(NftRulesetAdmits, WhatNoInputChainRefusesGetsIn) {
  // No ruleset here has a rule that accepts 4433, so the word matching fails in each row and the
  // chains decide. A drop for port 53 is enough for a no, since rules are not weighed by port. Of
  // the two tables that both hook input, the one with policy drop prevails over the other's
  // accept.
  const struct {
    std::string listing;
    bool admits;
  } cases[] = {
      {"table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "accept;\n\t\ttcp dport 22 accept\n\t}\n}\n",
       true},
      {"table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "accept;\n\t\tudp dport 53 drop\n\t}\n}\n",
       false},
      {"table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "accept;\n\t\tjump checks\n\t}\n}\n",
       false},
      {"table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
       "drop;\n\t}\n}\n",
       false},
      {"table inet a {\n\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}"
       "\n}\ntable inet b {\n\tchain input {\n\t\ttype filter hook input priority 0; policy drop;"
       "\n\t}\n}\n",
       false},
      // Nothing hooked at input: what arrives is not filtered.
      {"table inet filter {\n\tchain forward {\n\t\ttype filter hook forward priority 0; policy "
       "drop;\n\t}\n}\n",
       true},
      {"table ip nat {\n\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; "
       "policy accept;\n\t\tmasquerade\n\t}\n}\n",
       true},
      {"table inet filter {\n}\n", true},
      {"table ip nat {\n\tchain PREROUTING {\n\t\ttype nat hook prerouting priority dstnat; "
       "policy accept;\n\t\tfib daddr type local counter jump DOCKER\n\t}\n}\n",
       true},
      // What filters before input filters what arrives too.
      {"table inet early {\n\tchain pre {\n\t\ttype filter hook prerouting priority -150; "
       "policy drop;\n\t}\n}\n",
       false},
      {"table netdev edge {\n\tchain in {\n\t\ttype filter hook ingress device \"eth0\" "
       "priority 0; policy accept;\n\t\tudp dport 4433 drop\n\t}\n}\n",
       false},
      {"table inet early {\n\tchain pre {\n\t\ttype filter hook prerouting priority -150; "
       "policy accept;\n\t}\n\tchain input {\n\t\ttype filter hook input priority 0; policy "
       "accept;\n\t}\n}\n",
       true},
  };
  for (const auto& [listing, admits] : cases) {
    EXPECT_EQ(nft_ruleset_admits(listing, 4433), admits) << listing;
  }
}

TEST(DecideLinux, TheFirstActiveBackendDecides) {
  // Names the backends in the order in which verify probes them, so that a row reads as the state
  // of one host.
  const auto decide = [](FwState ufw, FwState firewalld, FwState nft) {
    return verdict_of(decide_linux({{"ufw", std::move(ufw)},
                                    {"firewalld", std::move(firewalld)},
                                    {"nftables", std::move(nft)}},
                                   4433));
  };
  EXPECT_EQ(decide(Absent{}, Inactive{}, Absent{}), "other");
  // ufw is active and lacks the port, so firewalld's matching entry is not reached.
  EXPECT_EQ(decide(Rules{"22/tcp allow"}, Rules{"4433/udp"}, Absent{}),
            "blocked ufw: sudo ufw allow 4433/udp");
  // The inactive ufw is passed over, firewalld admits the port, and the unreadable nftables behind
  // it no longer matters.
  EXPECT_EQ(decide(Inactive{}, Rules{"4433/udp 22/tcp"}, Unreadable{}), "ok");
  EXPECT_EQ(decide(Unreadable{}, Rules{"4433/udp"}, Absent{}),
            "unverified ufw: sudo ufw status | grep 4433");
  // An active firewalld with an empty port list blocks; it is not taken for an inactive one.
  EXPECT_EQ(decide(Absent{}, Rules{""}, Absent{}),
            "blocked firewalld: sudo firewall-cmd --add-port=4433/udp --permanent && sudo "
            "firewall-cmd --reload");
  EXPECT_EQ(decide(Absent{}, Unreadable{}, Absent{}),
            "unverified firewalld: sudo firewall-cmd --list-ports | grep 4433");
  // The chain is hooked at input and does not accept by policy, and no line names the port, so
  // both ways of admitting it fail.
  EXPECT_EQ(decide(Absent{}, Absent{}, Rules{"chain input {\n hook input; policy drop;\n}\n"}),
            "blocked nftables: sudo nft add rule inet filter input udp dport 4433 accept");
  // This check and the next use the same text under two backends: only as an nftables ruleset does
  // a table without chains mean that nothing is filtered.
  EXPECT_EQ(decide(Absent{}, Absent{}, Rules{"table inet filter {}"}), "ok");
  EXPECT_EQ(decide(Rules{"table inet filter {}"}, Absent{}, Absent{}),
            "blocked ufw: sudo ufw allow 4433/udp");
  EXPECT_EQ(decide(Absent{}, Absent{}, Unreadable{}),
            "unverified nftables: sudo nft list ruleset | grep 4433");
}

TEST(ProbeUfw, OnlyTheStatusLineSaysWhetherItIsOn) {
  const CannedTools tools;
  // systemctl is-active exits with 3 for a unit that is not active. ufw's own status outweighs
  // that here, as it ran and succeeded.
  tools.say("systemctl", "inactive\n", 3);
  // The rule's comment contains "inactive", which would turn the firewall off in a search of the
  // whole output. The status line says "active", so the listing is kept, in lower case.
  tools.say("ufw", "Status: active\n\n22/tcp ALLOW Anywhere # keep inactive users out\n");
  EXPECT_EQ(state_of(probe_ufw(tools.host())),
            "rules: status: active\n\n22/tcp allow anywhere # keep inactive users out\n");
  tools.say("ufw", "Status: inactive\n");
  EXPECT_EQ(state_of(probe_ufw(tools.host())), "inactive");
}

TEST(ProbeUfw, AnUnreadableUfwIsUnreadableWhenItsUnitOrItsConfigurationSaysItIsOn) {
  // The second row needs no ufw at all: the configuration alone makes it unreadable. The last two
  // rows differ just in whether ufw ran, which separates inactive from absent when neither the
  // unit nor the file says anything.
  const struct {
    std::string unit;
    std::optional<std::string> conf;
    bool ufw;  // Whether there is a ufw, which refuses.
    std::string expected;
  } cases[] = {
      {"active", std::nullopt, true, "unreadable"},
      {"inactive", "# comment\n  Enabled=YES \n", false, "unreadable"},
      {"inactive", "ENABLED=no\n", false, "inactive"},
      {"inactive", std::nullopt, true, "inactive"},
      {"inactive", std::nullopt, false, "absent"},
  };
  for (const auto& [unit, conf, ufw, expected] : cases) {
    // Made anew for each row, so that a ufw or a ufw.conf from an earlier row cannot answer for a
    // later one.
    const CannedTools tools;
    tools.say("systemctl", unit + "\n", unit == "active" ? 0 : 3);
    if (ufw) tools.say("ufw", "ERROR: You need to be root to run this script\n", 1);
    if (conf) tools.dir().write("etc/ufw/ufw.conf", *conf);
    EXPECT_EQ(state_of(probe_ufw(tools.host())), expected) << unit << conf.value_or("-") << ufw;
  }
}

TEST(ProbeFirewalldAndNft, TellNotRunningFromExitingNonZero) {
  const CannedTools tools;
  // Nothing is scripted yet, so neither tool can be started. This has to come before the answers
  // below are set.
  EXPECT_EQ(state_of(probe_firewalld()), "absent");
  EXPECT_EQ(state_of(probe_nft()), "absent");
  // Both tools now fail, yet the states differ: firewall-cmd's failing --state means that
  // firewalld is off, while nft's failure leaves its rules unknown.
  tools.say("firewall-cmd", "not running\n", 252);
  tools.say("nft", "Operation not permitted\n", 1);
  EXPECT_EQ(state_of(probe_firewalld()), "inactive");
  EXPECT_EQ(state_of(probe_nft()), "unreadable");
  // The probe calls firewall-cmd twice and needs two answers, so this one chooses by its
  // arguments.
  tools.script("firewall-cmd", "case \"$*\" in --state) echo running;; *) echo 4433/udp;; esac");
  tools.say("nft", " \n\n");
  EXPECT_EQ(state_of(probe_firewalld()), "rules: 4433/udp\n");
  EXPECT_EQ(state_of(probe_nft()), "inactive");
}

TEST(Bounded, AProbeThatHangsIsKilledWithWhatItStartedAfterThreeSeconds) {
  const CannedTools tools;
  const Path pids = tools.dir() / "pids";
  // Records two processes: the background sleep and the shell itself. The exec keeps the shell's
  // process id, so both ids belong to sleeps that would outlast the limit by far.
  tools.script("nft",
               fmt::format("/bin/sleep 60 & echo $! $$ >{}; exec /bin/sleep 60", pids.native()));
  const os::Instant start = os::now();
  EXPECT_EQ(bounded("nft", {"list", "ruleset"}), std::nullopt);
  // Shows that the missing result came from the deadline and not from a tool that failed to start.
  EXPECT_GE(os::now() - start, 3s);
  const std::string started = tools.dir().read("pids");
  // Checks the child as well as the tool, since a survivor would be left behind by each probe that
  // hangs. The wait allows for a killed process that takes a moment to disappear.
  for (const std::string_view pid : text::split_whitespace(started)) {
    EXPECT_TRUE(os::testing::wait_until([&] {
      return !os::is_process_alive(std::stoi(std::string(pid)));
    })) << pid;
  }
}

TEST(Placement, IsGatedByTheVariableWhateverItsValue) {
  {
    // Set but empty, to show that the value is not looked at. The block ends this setting before
    // the next one is made.
    const os::testing::ScopedEnv gate("KIV_INSTALL_NO_FIREWALL", "");
    EXPECT_EQ(reconcile_on_placement(), PlacementOutcome::gated);
  }
  // Removes the variable for this check, so the result does not depend on the environment in which
  // the tests run.
  const os::testing::ScopedEnv gone("KIV_INSTALL_NO_FIREWALL", std::nullopt);
  EXPECT_EQ(reconcile_on_placement(), PlacementOutcome::nothing_to_do);
}

}  // namespace
}  // namespace kiv::firewall::inbound
