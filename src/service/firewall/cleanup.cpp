/*
 * Removes owned admissions from ufw, firewalld and nftables, and separately judges whether any
 * remain. Each clearing stage reads and checks what it is about to delete, deletes it, then lists
 * again to confirm. The stages run one after another and share no state but the host, so a failure
 * in one does not stop the next. cleanup builds on them: it clears, deletes the permanent
 * firewalld policy and lets is_clean decide.
 */
#include "service/firewall/cleanup.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/os/file.h"
#include "base/text/split.h"
#include "service/firewall/firewalld.h"
#include "service/firewall/marker.h"
#include "service/firewall/nft.h"
#include "service/firewall/ufw.h"

namespace kiv::firewall {
namespace {

// Used on configuration directories whose tool is missing: if one exists, there may be rules that
// nobody can list, so the caller must fail instead of reporting nothing to do.
bool entry_exists(const Path& path) { return os::link_info(path).has_value(); }

bool any_owned(const std::vector<UfwRule>& rules) {
  return std::ranges::any_of(rules, [](const UfwRule& rule) { return is_owned(rule.comment); });
}

bool names_policy(const std::vector<std::string>& names) {
  return std::ranges::find(names, policy_name) != names.end();
}

// Goes through the whole batch before the first deletion, so one odd rule leaves all of them in
// place. The scope that ufw_scope returns is not used; only its failure counts.
Result<> check_before_deleting(const std::vector<UfwRule>& owned) {
  for (const UfwRule& rule : owned) {
    if (!is_well_formed_marker(rule.comment)) {
      return fail("unrecognized UFW bootstrap comment; cleanup left it untouched");
    }
    KIV_TRY(ufw_scope(rule));
  }
  return {};
}

// Numbers shift down after a deletion, so the highest goes first, and each is listed again just
// before it goes, in case the operator changed the rules meanwhile.
Result<> delete_ufw_rules(const HostPaths& host, std::vector<UfwRule> owned) {
  // With owned rules at 1 and 3, deleting 3 leaves 1 where it was; the other way round, 3 would
  // have become 2 and the second deletion would hit a wrong rule.
  std::ranges::stable_sort(owned, std::ranges::greater{}, &UfwRule::number);
  for (const UfwRule& rule : owned) {
    const auto listed = KIV_TRY(ufw_rules(host));
    // The lookup is for the rule as it was first listed, number included. Our own deletions do not
    // upset it, since they were all at higher numbers.
    if (std::ranges::find(listed, rule) == listed.end()) {
      return fail("UFW rules changed during owned cleanup; refusing a stale numbered deletion");
    }
    KIV_TRY(command(host, "ufw", {"--force", "delete", std::to_string(rule.number)}));
  }
  return {};
}

Result<> clear_ufw(const HostPaths& host) {
  if (!executable(host, "ufw")) {
    if (entry_exists(host.ufw_dir)) {
      return fail("UFW configuration exists but ufw is unavailable; owned cleanup is unverified");
    }
    return {};
  }
  if (!KIV_TRY(ufw_active(host))) {
    // An inactive ufw has no numbered list to delete from, so its configuration is searched
    // instead; owned comments there are left for the operator.
    if (KIV_TRY(ufw_config_owned(host))) {
      return fail(
          "inactive UFW retains bootstrap comments; inspect `sudo ufw show added` and delete only "
          "those exact commented rules; live numbered deletion is unavailable");
    }
    return {};
  }
  std::vector<UfwRule> owned = KIV_TRY(ufw_rules(host));
  std::erase_if(owned, [](const UfwRule& rule) { return !is_owned(rule.comment); });
  KIV_TRY(check_before_deleting(owned));
  KIV_TRY(delete_ufw_rules(host, std::move(owned)));
  // Both the live list and the stored configuration must be free of owned rules. The configuration
  // is read only once the live list has passed.
  if (any_owned(KIV_TRY(ufw_rules(host))) || KIV_TRY(ufw_config_owned(host))) {
    return fail("UFW still contains bootstrap-owned rules after cleanup");
  }
  return {};
}

// With no ports no command runs, so a policy that is already empty passes straight through.
Result<> remove_ports(const HostPaths& host, View view, const std::vector<std::uint16_t>& ports) {
  for (const std::uint16_t port : ports) {
    KIV_TRY(command(host, "firewall-cmd",
                    in_view(view, {policy_arg(), fmt::format("--remove-port={}/tcp", port)})));
  }
  return {};
}

// The policies themselves stay, and firewalld is never reloaded.
Result<> clear_firewalld(const HostPaths& host) {
  if (!executable(host, "firewall-cmd")) {
    if (entry_exists(host.firewalld_dir)) {
      return fail(
          "firewalld configuration exists but firewall-cmd is unavailable; cleanup is unverified");
    }
    return {};
  }
  // Stricter than for ufw: an inactive firewalld is a failure even if it may hold no policy,
  // because firewall-cmd cannot be asked.
  if (!KIV_TRY(firewalld_active(host))) {
    return fail(
        "firewalld is inactive; its owned persistent policy cannot be inspected through "
        "firewall-cmd; inspect /etc/firewalld/policies/kiv-bootstrap-tcp.xml before cleanup");
  }
  // Everything is read and checked in both views before the first port is removed. A policy of
  // that name with a foreign description, or with a port entry that cannot be parsed, therefore
  // ends the stage with nothing changed.
  const bool running = names_policy(KIV_TRY(policy_names(host, View::runtime)));
  const bool owned = KIV_TRY(policy_owned(host));
  std::vector<std::uint16_t> runtime_ports;
  std::vector<std::uint16_t> permanent_ports;
  // The running policy may exist without a permanent one. Its ports are still cleared, as its
  // listing must carry the ownership description to be accepted.
  if (running) runtime_ports = KIV_TRY(firewalld_policy(host));
  if (owned) permanent_ports = KIV_TRY(policy_snapshot(host, View::permanent));
  if (owned) {
    KIV_TRY(remove_ports(host, View::permanent, permanent_ports));
    if (!KIV_TRY(policy_snapshot(host, View::permanent)).empty()) {
      return fail("firewalld policy {} retains permanent TCP admission", policy_name);
    }
  }
  if (running) {
    KIV_TRY(remove_ports(host, View::runtime, runtime_ports));
    if (!KIV_TRY(firewalld_policy(host)).empty()) {
      return fail("firewalld policy {} retains runtime TCP admission", policy_name);
    }
  }
  return {};
}

Result<> clear_nft(const HostPaths& host) {
  if (!executable(host, "nft")) return {};
  // Unlike ufw's numbers, handles stay the same when other rules go, so one snapshot serves all
  // deletions in any order. A rule that nft_owned cannot accept stops the stage before the loop
  // starts.
  for (const NftRule& rule : KIV_TRY(nft_owned(KIV_TRY(nft_snapshot(host))))) {
    KIV_TRY(command(host, "nft",
                    {"delete", "rule", rule.family, rule.table, rule.chain, "handle",
                     std::to_string(rule.handle)}));
  }
  // A fresh snapshot, so that success rests on what nft now lists and not on the deletions having
  // reported no error.
  if (!KIV_TRY(nft_owned(KIV_TRY(nft_snapshot(host)))).empty()) {
    return fail("nft still contains bootstrap-owned admission after cleanup");
  }
  return {};
}

Result<bool> ufw_is_clean(const HostPaths& host) {
  const bool configured = KIV_TRY(ufw_config_owned(host));
  const bool active = KIV_TRY(ufw_active(host));
  // The live rules are asked for only when ufw is active; otherwise the configuration alone
  // decides.
  const bool owned_rules = active && any_owned(KIV_TRY(ufw_rules(host)));
  return !configured && !owned_rules;
}

Result<bool> firewalld_is_clean(const HostPaths& host) {
  if (!KIV_TRY(firewalld_active(host))) {
    return fail("firewalld inactive: cannot inspect residual owned policy with firewall-cmd");
  }
  // The name alone counts here, not ports or ownership. An emptied policy that the running
  // firewalld still lists keeps the host unclean until the operator reloads.
  return !names_policy(KIV_TRY(policy_names(host, View::runtime))) &&
         !names_policy(KIV_TRY(policy_names(host, View::permanent)));
}

}  // namespace

Result<> clear_admissions(const HostPaths& host) {
  std::vector<std::string> errors;
  for (const auto stage : {clear_ufw, clear_firewalld, clear_nft}) {
    // A stage's failure is kept as text and the loop goes on, so trouble in ufw does not leave an
    // nftables admission open.
    if (auto cleared = stage(host); !cleared) errors.push_back(std::move(cleared).error().text);
  }
  if (errors.empty()) return {};
  return fail("{}", text::join(errors, "; "));
}

Result<> cleanup(const HostPaths& host) {
  // Any failure in clearing returns here, so the policy is not deleted while some backend's state
  // is in doubt.
  KIV_TRY(clear_admissions(host));
  if (executable(host, "firewall-cmd") && KIV_TRY(firewalld_active(host)) &&
      KIV_TRY(policy_owned(host))) {
    KIV_TRY(command(host, "firewall-cmd",
                    {"--permanent", fmt::format("--delete-policy={}", policy_name)}));
  }
  // A state that cannot be judged returns as its own failure; only a readable "not clean" gets the
  // instructions for work by hand.
  if (!KIV_TRY(is_clean(host))) {
    return fail("bootstrap admission was removed but owned resources remain; {}",
                manual_cleanup_text());
  }
  return {};
}

Result<bool> is_clean(const HostPaths& host) {
  bool clean = true;
  const bool has_ufw = executable(host, "ufw").has_value();
  if (has_ufw) {
    // The call stands left of `&& clean` here and below, so later backends are inspected even
    // after a no. An unreadable one thus yields a failure instead of a plain "false".
    clean = KIV_TRY(ufw_is_clean(host)) && clean;
  } else if (entry_exists(host.ufw_dir)) {
    return fail("ufw unavailable: cannot inspect residual bootstrap configuration");
  }
  const bool has_firewalld = executable(host, "firewall-cmd").has_value();
  if (has_firewalld) {
    clean = KIV_TRY(firewalld_is_clean(host)) && clean;
  } else if (entry_exists(host.firewalld_dir)) {
    return fail("firewall-cmd unavailable: cannot inspect residual bootstrap policy");
  }
  if (executable(host, "nft")) {
    // A missing nft is accepted as long as ufw or firewall-cmd was there to look; with none of the
    // three nothing was inspected, and that is not called clean.
    clean = KIV_TRY(nft_owned(KIV_TRY(nft_snapshot(host)))).empty() && clean;
  } else if (!has_ufw && !has_firewalld) {
    return fail("no firewall inspection tooling is available to prove owned-rule absence");
  }
  return clean;
}

std::string manual_cleanup_text() {
  // The arguments fill the placeholders by position: the marker prefix first, the description
  // fourth, the policy name in the other four.
  return fmt::format(
      "UFW: sudo ufw status numbered; sudo ufw show added; delete ONLY rules whose comment starts "
      "'{}' using sudo ufw --force delete NUMBER (re-list after each deletion). nft: sudo nft -a "
      "list ruleset; delete ONLY rules with that ownership comment using sudo nft delete rule "
      "FAMILY TABLE CHAIN handle HANDLE. firewalld: sudo firewall-cmd --info-policy={}; sudo "
      "firewall-cmd --permanent --policy={} --get-description (must equal '{}'); remove each owned "
      "PORT/tcp with sudo firewall-cmd --policy={} --remove-port=PORT/tcp; sudo firewall-cmd "
      "--permanent --delete-policy={}. An inert runtime policy requires an operator-approved sudo "
      "firewall-cmd --reload AFTER preserving unrelated runtime configuration; bootstrap never "
      "performs that reload.",
      marker_prefix, policy_name, policy_name, policy_description, policy_name, policy_name);
}

}  // namespace kiv::firewall
