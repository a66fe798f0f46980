#include "service/firewall/admission.h"

#include <gmock/gmock.h>

#include "base/os/testing/scoped_env.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "link/transport/testing/private_network.h"
#include "service/firewall/backend.h"
#include "service/firewall/bootstrap.h"
#include "service/firewall/cleanup.h"
#include "service/firewall/marker.h"
#include "service/firewall/testing/shown.h"
#include "service/firewall/testing/stand_ins.h"

namespace kiv::firewall {
namespace {

using ::testing::HasSubstr;
using testing::provisioned_firewalld;
using testing::shown;
using testing::StandIns;

const Path binder = "/usr/bin/kiv";
// Derived from the binder's path, so a marker made from another path, such as /opt/kiv, stands for
// a different owner in the tests below.
const std::string marker = ownership_marker(binder);
constexpr std::uint16_t port = 5470;

// The comment key is left out altogether when there is no comment; the listing below reads a
// missing key as no comment.
json::Value ufw_rule(std::string_view to, std::string_view comment = "", bool v6 = false) {
  json::Object rule{{"to", to}, {"v6", v6}};
  if (!comment.empty()) rule.set("comment", comment);
  return rule;
}

// The stand-in's rules, one "to comment" text each, "(v6)" after the port of an IPv6 one.
std::vector<std::string> ufw_listing(const StandIns& stand_ins) {
  std::vector<std::string> rows;
  for (const json::Value& rule : stand_ins.ufw_rules()) {
    const bool v6 = rule["v6"].as_bool().value_or(false);
    const std::string_view comment = rule["comment"].as_string().value_or("");
    // A rule for 5470/tcp in IPv6 with this binder's marker becomes "5470/tcp (v6) ours". Any
    // other comment, another binder's marker included, becomes "other", so a relabelled rule
    // cannot pass for an untouched one.
    rows.push_back(fmt::format("{}{}{}", rule["to"].as_string().value_or(""), v6 ? " (v6)" : "",
                               comment.empty()     ? ""
                               : comment == marker ? " ours"
                                                   : " other"));
  }
  return rows;
}

// --- nftables, the real one, in a network of the test's own ---

class NftAdmissionTest : public ::testing::Test {
 protected:
  NftAdmissionTest() {
    // The operator's rule for port 22 is there from the start, so that the position of the owned
    // rule can be seen and a cleanup that takes too much is noticed.
    network.sh(
        "nft 'add table inet filter;"
        " add chain inet filter input { type filter hook input priority 0; policy accept; };"
        " add rule inet filter input tcp dport 22 accept'");
  }

  // The rules of the chain, in order, without their handles.
  std::string chain() const {
    const std::string listed = network.sh("nft list chain inet filter input");
    std::vector<std::string> rules;
    for (const std::string_view line : text::lines(listed)) {
      const std::string_view rule = text::trim(line);
      // Keeping only lines with "dport" drops the table, the chain heading and the braces; every
      // rule these tests add matches on a port. Only this binder's marker becomes OURS, so another
      // binder's stays readable in the result.
      if (rule.contains("dport")) rules.emplace_back(text::replace_all(rule, marker, "OURS"));
    }
    return text::join(rules, "; ");
  }

  // The order of these members matters: `host` is made from `stand_ins`, and members are
  // initialised in the order of their declaration.
  const transport::testing::PrivateNetwork network;
  const StandIns stand_ins{"systemctl"};
  const HostPaths host = stand_ins.host(/*with_system_tools=*/true);
};

TEST_F(NftAdmissionTest, ReconcileLeavesOneOwnedRuleFirstAndCleanupOnlyTakesItOut) {
  ASSERT_EQ(shown(backend(host)), "ok");
  EXPECT_EQ(shown(verify(host, binder, port)), "false");
  // The second round starts from a host that is already admitted. The same two rules must come
  // out, which shows that the old admission is replaced and not stacked.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(shown(reconcile(host, binder, port)), "ok") << round;
    EXPECT_EQ(chain(), "tcp dport 5470 accept comment \"OURS\"; tcp dport 22 accept") << round;
    EXPECT_EQ(shown(verify(host, binder, port)), "true");
  }
  // Another port or another binder gives a plain no and not a failure: the rule can be read, it is
  // just not the expected one.
  EXPECT_EQ(shown(verify(host, binder, 5471)), "false");
  EXPECT_EQ(shown(verify(host, "/opt/kiv", port)), "false");
  // Ownership here does not depend on the binder or the port; any owned rule that is left makes
  // the host unclean.
  EXPECT_EQ(shown(is_clean(host)), "false");

  ASSERT_EQ(shown(cleanup(host)), "ok");
  EXPECT_EQ(chain(), "tcp dport 22 accept");
  EXPECT_EQ(shown(is_clean(host)), "true");
}

TEST_F(NftAdmissionTest, AnOwnedRuleBehindAnotherIsNotTrustedAndReconcileMovesItFirst) {
  // `nft add` appends, so the owned rule lands behind the one for port 22. The single quotes are
  // for the shell and keep the double quotes, which nft needs around a comment.
  network.sh(fmt::format("nft add rule inet filter input tcp dport {} accept comment '\"{}\"'",
                         port, marker));
  // The rule itself is right, but a rule ahead of it may decide first, so verify fails where a
  // missing rule would give "false".
  EXPECT_EQ(shown(verify(host, binder, port)),
            "error: nft owned admission is not first in the sole input chain; preceding policy "
            "may override it");
  ASSERT_EQ(shown(reconcile(host, binder, port)), "ok");
  EXPECT_EQ(chain(), "tcp dport 5470 accept comment \"OURS\"; tcp dport 22 accept");
}

TEST_F(NftAdmissionTest, AnOwnedRuleOfAnUnknownShapeStopsReconcileBeforeAnyChange) {
  const std::string other = ownership_marker("/opt/kiv");
  // The `counter` is what makes the shape unknown. The marker is another binder's, yet the rule
  // still counts as owned and blocks the run, since reconcile clears the admissions of all
  // binders.
  network.sh(fmt::format(
      "nft add rule inet filter input tcp dport 80 counter accept comment '\"{}\"'", other));
  const std::string before = chain();
  EXPECT_EQ(shown(reconcile(host, binder, port)),
            "error: nft owned rule has unsupported predicates/actions; left untouched");
  // Comparing the whole chain shows that the refusal came before the first deletion or insertion,
  // and the same holds for cleanup below.
  EXPECT_EQ(chain(), before);
  EXPECT_THAT(shown(cleanup(host)), HasSubstr("unsupported predicates/actions"));
  EXPECT_EQ(chain(), before);
}

TEST(NftWithoutAChain, ReconcileRefusesToMakeOne) {
  const transport::testing::PrivateNetwork network;
  const StandIns stand_ins{"systemctl"};
  const HostPaths host = stand_ins.host(true);
  EXPECT_EQ(shown(reconcile(host, binder, port)),
            "error: nft has no recognized existing inet input chain; bootstrap will not create a "
            "separate base chain whose accept can be overridden by later chains");
  // The refusal leaves no table behind. An empty ruleset that nft can list is then proven clean,
  // unlike a host where nothing can be listed.
  EXPECT_EQ(network.sh("nft list ruleset"), "");
  EXPECT_EQ(shown(is_clean(host)), "true");
}

// --- ufw, a stand-in ---

class UfwAdmissionTest : public ::testing::Test {
 protected:
  UfwAdmissionTest() {
    // One operator's rule in each family, so that the order can be checked within IPv4 and within
    // IPv6 separately.
    stand_ins.set(
        "ufw",
        json::Object{{"status", "active"},
                     {"rules", json::Array{ufw_rule("22/tcp"), ufw_rule("22/tcp", "", true)}}});
  }
  // Replaces the rules alone and keeps the rest of the ufw state, such as its status. The state is
  // changed in a copy, so it has to be set again to take effect.
  void set_rules(json::Array rules) const {
    json::Value ufw = stand_ins.state()["ufw"];
    ufw.if_object()->set("rules", std::move(rules));
    stand_ins.set("ufw", std::move(ufw));
  }

  const StandIns stand_ins{"ufw", "systemctl"};
  const HostPaths host = stand_ins.host();
};

TEST_F(UfwAdmissionTest, ReconcileInsertsARuleAndItsTwinAheadOfTheirFamiliesAndCleanupTakesThem) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(shown(reconcile(host, binder, port)), "ok") << round;
    // The twin goes to the head of the IPv6 rules, not directly behind its IPv4 rule: the owned
    // pair has the numbers 1 and 3, with the operator's rules at 2 and 4.
    EXPECT_EQ(
        ufw_listing(stand_ins),
        (std::vector<std::string>{"5470/tcp ours", "22/tcp", "5470/tcp (v6) ours", "22/tcp (v6)"}));
    EXPECT_EQ(shown(verify(host, binder, port)), "true");
  }
  ASSERT_EQ(shown(cleanup(host)), "ok");
  EXPECT_EQ(ufw_listing(stand_ins), (std::vector<std::string>{"22/tcp", "22/tcp (v6)"}));
  EXPECT_EQ(shown(is_clean(host)), "true");

  std::vector<std::string> deletions;
  for (const auto& call : stand_ins.calls()) {
    // A recorded call starts with the tool's name, so a deletion is the four words ufw, --force,
    // delete and the number.
    if (call.size() == 4 && call[2] == "delete") deletions.push_back(call[3]);
  }
  // Two batches: the first is the second round of reconcile clearing what the first round added,
  // the other is cleanup. Within each, 3 goes before 1, because deleting 1 first would turn 3 into
  // 2.
  EXPECT_EQ(deletions, (std::vector<std::string>{"3", "1", "3", "1"})) << "highest first";
}

TEST_F(UfwAdmissionTest, AUfwWithNoRulesYetGetsTheAdmissionAppended) {
  // With an empty list there is no rule to insert ahead of, so this case needs its own way in; the
  // pair must still come out complete.
  set_rules({});
  ASSERT_EQ(shown(reconcile(host, binder, port)), "ok");
  EXPECT_EQ(ufw_listing(stand_ins),
            (std::vector<std::string>{"5470/tcp ours", "5470/tcp (v6) ours"}));
  EXPECT_EQ(shown(verify(host, binder, port)), "true");
}

TEST_F(UfwAdmissionTest, AnOperatorsRuleForThePortIsNeitherRelabelledNorDeleted) {
  // A rule without a protocol covers TCP as well, so both spellings conflict with the admission.
  // The UDP rule further down does not, and reconcile goes ahead beside it.
  for (const char* to : {"5470/tcp", "5470"}) {
    set_rules({ufw_rule(to), ufw_rule("22/tcp")});
    EXPECT_EQ(shown(reconcile(host, binder, port)),
              "error: UFW already has an unowned rule for port 5470; refusing to relabel or delete "
              "it");
    // Still the two rules that were set: the conflict was found before anything was added or
    // deleted.
    EXPECT_EQ(ufw_listing(stand_ins).size(), 2u);
  }
  set_rules({ufw_rule("5470/udp")});
  EXPECT_EQ(shown(reconcile(host, binder, port)), "ok");
}

TEST_F(UfwAdmissionTest, AnotherBindersRuleIsNotOursButReconcileReplacesIt) {
  const std::string other = ownership_marker("/opt/kiv");
  set_rules({ufw_rule("5470/tcp", other), ufw_rule("5470/tcp", other, true)});
  // An intact marker of another binder is a readable state, hence "false". Reconcile may replace
  // it because it clears every owned rule, whichever binder it belongs to.
  EXPECT_EQ(shown(verify(host, binder, port)), "false");
  ASSERT_EQ(shown(reconcile(host, binder, port)), "ok");
  EXPECT_EQ(ufw_listing(stand_ins),
            (std::vector<std::string>{"5470/tcp ours", "5470/tcp (v6) ours"}));
}

TEST_F(UfwAdmissionTest, AnOwnedRuleBehindAnOperatorsRuleOfItsFamilyIsNotTrusted) {
  // Only the IPv4 rule is out of place, behind 22/tcp; the IPv6 one is the first of its family.
  // One misplaced rule is enough for a failure.
  set_rules({ufw_rule("22/tcp"), ufw_rule("5470/tcp", marker), ufw_rule("5470/tcp", marker, true)});
  EXPECT_EQ(shown(verify(host, binder, port)),
            "error: owned UFW admission is preceded by another user rule; effective rule ordering "
            "is unverified");
}

TEST_F(UfwAdmissionTest, WithoutAnIpv6TwinTheAdmissionIsStillMissing) {
  json::Value ufw = stand_ins.state()["ufw"];
  ufw.if_object()->set("v6", false);
  stand_ins.set("ufw", std::move(ufw));
  EXPECT_EQ(shown(reconcile(host, binder, port)),
            "error: bootstrap-owned TCP admission is still missing or has mismatched scope after "
            "reconciliation");
}

TEST_F(UfwAdmissionTest, AMalformedMarkerIsNobodysToTouchAndEveryStageStillRuns) {
  // Cut to 80 characters, the marker can still be recognised as a bootstrap comment but is no
  // longer well formed, so it can be neither adopted nor deleted.
  set_rules({ufw_rule("5470/tcp", marker.substr(0, 80))});
  EXPECT_EQ(
      shown(reconcile(host, binder, port)),
      "error: UFW has an unrecognized bootstrap ownership comment; refusing to adopt/delete it");
  EXPECT_EQ(shown(verify(host, binder, port)),
            "error: unrecognized UFW bootstrap ownership comment");
  // A firewalld directory without firewall-cmd makes the second stage fail too. Both texts in the
  // result show that the failure in ufw did not keep the later stage from running.
  stand_ins.make_config_dir("firewalld");
  EXPECT_EQ(shown(clear_admissions(host)),
            "error: unrecognized UFW bootstrap comment; cleanup left it untouched; firewalld "
            "configuration exists but firewall-cmd is unavailable; cleanup is unverified");
  EXPECT_EQ(ufw_listing(stand_ins).size(), 1u);
}

// --- firewalld, a stand-in ---

class FirewalldAdmissionTest : public ::testing::Test {
 protected:
  FirewalldAdmissionTest() { stand_ins.set("firewalld", provisioned_firewalld()); }

  // `name` is "runtime" or "permanent", the two configurations that firewalld keeps apart.
  json::Value view(std::string_view name) const { return stand_ins.state()["firewalld"][name]; }

  const StandIns stand_ins{"firewall-cmd", "systemctl"};
  const HostPaths host = stand_ins.host();
};

TEST_F(FirewalldAdmissionTest, ReconcileAdmitsThePortAtRunTimeOnlyAndMarksThePolicy) {
  ASSERT_EQ(shown(reconcile(host, binder, port)), "ok");
  // The port is in the running configuration alone, so it does not outlive a reload or restart of
  // firewalld. Only the marker, as the short text, is written permanently.
  EXPECT_EQ(view("runtime")["ports"], json::Array{port});
  EXPECT_EQ(view("permanent")["ports"], json::Array{});
  EXPECT_EQ(view("permanent")["short"], marker);
  EXPECT_EQ(shown(verify(host, binder, port)), "true");
  EXPECT_EQ(shown(verify(host, "/opt/kiv", port)), "false");
  for (const auto& call : stand_ins.calls()) {
    EXPECT_THAT(call, ::testing::Not(::testing::Contains("--reload")));
  }
}

TEST_F(FirewalldAdmissionTest, CleanupLeavesTheRunningPolicyToTheOperatorsReload) {
  ASSERT_EQ(shown(reconcile(host, binder, port)), "ok");
  // The port is closed and the permanent policy deleted, yet cleanup reports an error: the running
  // firewalld goes on listing the emptied policy, and that keeps the host from being clean.
  EXPECT_EQ(shown(cleanup(host)),
            "error: bootstrap admission was removed but owned resources remain; " +
                manual_cleanup_text());
  EXPECT_EQ(view("runtime")["ports"], json::Array{});
  EXPECT_EQ(view("permanent")["present"], false);
  EXPECT_EQ(shown(is_clean(host)), "false");

  // Plays the operator's reload by taking the policy out of the running state; nothing in the code
  // under test does this.
  json::Value reloaded = stand_ins.state()["firewalld"];
  reloaded.if_object()->find("runtime")->if_object()->set("present", false);
  stand_ins.set("firewalld", std::move(reloaded));
  EXPECT_EQ(shown(is_clean(host)), "true");
}

TEST_F(FirewalldAdmissionTest, AnythingButOnePortForTheBinderIsNotTheAdmission) {
  ASSERT_EQ(shown(reconcile(host, binder, port)), "ok");
  json::Value firewalld = stand_ins.state()["firewalld"];
  // Port 5470 is still admitted and the marker is unchanged; the additional 8080 alone turns the
  // answer to "false".
  firewalld.if_object()->find("runtime")->if_object()->set("ports", json::Array{port, 8080});
  stand_ins.set("firewalld", firewalld);
  EXPECT_EQ(shown(verify(host, binder, port)), "false");
}

TEST_F(FirewalldAdmissionTest, APolicyThatWasNotProvisionedIsNeverCreated) {
  stand_ins.set("firewalld", json::Object{{"state", "running"}});
  EXPECT_THAT(shown(reconcile(host, binder, port)),
              ::testing::StartsWith("error: firewalld needs a preprovisioned owned "
                                    "kiv-bootstrap-tcp policy"));
  // A missing key reads as an empty value, so this shows that no permanent policy was written, not
  // even a disabled one.
  EXPECT_EQ(view("permanent")["present"], json::Value());
}

// --- the choice between them, and the front ---

TEST(Backend, AConfiguredButUnreadableBackendIsNeverPassedOver) {
  const StandIns stand_ins{"ufw", "firewall-cmd", "systemctl"};
  const HostPaths host = stand_ins.host();
  stand_ins.set("firewalld", provisioned_firewalld());
  EXPECT_EQ(shown(backend(host)), "ok");  // Both active: ufw.
  // One call in all: ufw answered that it is active, and the choice ended there.
  EXPECT_EQ(stand_ins.calls().size(), 1u) << "firewalld was not asked";

  // firewalld is still set up and running here, so a fallback would have succeeded. The failure
  // shows that an unreadable ufw is not taken for an inactive one.
  stand_ins.set("ufw", json::Object{{"status", "unreadable"}});
  stand_ins.dir().write("etc/ufw/ufw.conf", "ENABLED=yes\n");
  EXPECT_THAT(shown(backend(host)),
              HasSubstr("UFW is installed but its activity/rules are opaque"));

  // Now both give a readable no. The ENABLED=yes written above is still in place, but the status
  // that ufw reports decides.
  stand_ins.set("ufw", json::Object{{"status", "inactive"}});
  stand_ins.set("firewalld", json::Object{{"state", "not running"}});
  EXPECT_EQ(shown(backend(host)), "error: no readable UFW, firewalld, or nft backend is available");
  // The same state with the system's own tools in reach, where nft serves as the last choice.
  EXPECT_EQ(shown(backend(stand_ins.host(/*with_system_tools=*/true))), "ok");
}

TEST(Front, GatesAndChecksWhatTheBrokerSuppliedBeforeAnyToolRuns) {
  const StandIns stand_ins{"ufw", "systemctl"};
  const HostPaths host = stand_ins.host();
  stand_ins.set("ufw", json::Object{{"status", "active"}});
  const std::string unsupplied =
      "error: broker did not supply an absolute binder and actual TCP port";
  // A bare name, port 0 and a relative path each fail the same check, in verify as well as in
  // reconcile.
  EXPECT_EQ(shown(bootstrap::reconcile("kiv", port, host)), unsupplied);
  EXPECT_EQ(shown(bootstrap::reconcile(binder, 0, host)), unsupplied);
  EXPECT_EQ(shown(bootstrap::verify("bin/kiv", port, host)), unsupplied);
  EXPECT_EQ(stand_ins.calls().size(), 0u) << "no tool ran";

  // Set only now, because it stays in force until the end of the test and would hide the argument
  // errors checked above.
  const os::testing::ScopedEnv gate("KIV_INSTALL_NO_FIREWALL", "");
  const std::string gated = "error: KIV_INSTALL_NO_FIREWALL disables host firewall mutation";
  // Port 0 is invalid as well, but the gate's text comes back, which fixes the order: gate first,
  // arguments second.
  EXPECT_EQ(shown(bootstrap::reconcile(binder, 0, host)), gated);
  EXPECT_EQ(shown(bootstrap::cleanup(host)), gated);
  // The two reading calls still answer under the gate; ufw is active without an owned rule, hence
  // not admitted and clean.
  EXPECT_EQ(shown(bootstrap::verify(binder, port, host)), "false");
  EXPECT_EQ(shown(bootstrap::is_clean(host)), "true");
}

TEST(Front, AHostWithNoToolsAtAllCannotBeProvenClean) {
  const StandIns stand_ins{};
  // Each stage finds neither its tool nor a configuration directory and has nothing to clear.
  // Cleanup then fails on the same host, because it also demands proof and no tool can give it.
  EXPECT_EQ(shown(clear_admissions(stand_ins.host())), "ok");
  EXPECT_EQ(shown(bootstrap::cleanup(stand_ins.host())),
            "error: no firewall inspection tooling is available to prove owned-rule absence");
}

}  // namespace
}  // namespace kiv::firewall
