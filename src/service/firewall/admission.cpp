#include "service/firewall/admission.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text/split.h"
#include "base/text/trim.h"
#include "service/firewall/backend.h"
#include "service/firewall/cleanup.h"
#include "service/firewall/firewalld.h"
#include "service/firewall/marker.h"
#include "service/firewall/nft.h"
#include "service/firewall/ufw.h"

namespace kiv::firewall {
namespace {

// Owned rules of any binder are cleared before the new one goes in, but one whose comment or
// scope is not understood is nobody's to delete, and an operator's rule for the port is theirs.
Result<> check_ufw(const HostPaths& host, std::uint16_t port) {
  const std::string bare = std::to_string(port);
  for (const UfwRule& rule : KIV_TRY(ufw_rules(host))) {
    if (is_owned(rule.comment)) {
      if (!is_well_formed_marker(rule.comment)) {
        return fail(
            "UFW has an unrecognized bootstrap ownership comment; refusing to adopt/delete it");
      }
      KIV_TRY(ufw_scope(rule));
      continue;
    }
    const text::Pieces words = text::split_whitespace(rule.rule);
    const std::string_view first = words.empty() ? std::string_view() : words.front();
    if (first == bare || first == bare + "/tcp") {
      return fail("UFW already has an unowned rule for port {}; refusing to relabel or delete it",
                  port);
    }
  }
  return {};
}

Result<> check_firewalld(const HostPaths& host) {
  KIV_TRY(firewalld_policy(host));
  if (!KIV_TRY(policy_owned(host))) {
    return fail(
        "the runtime bootstrap policy has no owned permanent identity record; operator "
        "provisioning is required");
  }
  KIV_TRY(policy_snapshot(host, View::permanent));
  return {};
}

Result<> check_safe(const HostPaths& host, Backend chosen, std::uint16_t port) {
  switch (chosen) {
    case Backend::ufw: return check_ufw(host, port);
    case Backend::firewalld: return check_firewalld(host);
    case Backend::nft: KIV_TRY(nft_input(KIV_TRY(nft_snapshot(host)))); return {};
  }
  return {};
}

Result<> add(const HostPaths& host, Backend chosen, const std::string& marker, std::uint16_t port) {
  const std::string number = std::to_string(port);
  switch (chosen) {
    case Backend::ufw: {
      Args rule = {"allow", "in",  "proto", "tcp",  "from",    "any",
                   "to",    "any", "port",  number, "comment", marker};
      // ufw inserts only at the place of a rule it has; into an empty list the rule is appended,
      // which puts it first all the same.
      if (!KIV_TRY(ufw_rules(host)).empty()) rule.insert(rule.begin(), {"insert", "1"});
      KIV_TRY(command(host, "ufw", rule));
      return {};
    }
    case Backend::firewalld:
      KIV_TRY(command(host, "firewall-cmd",
                      {"--permanent", policy_arg(), fmt::format("--set-short={}", marker)}));
      KIV_TRY(
          command(host, "firewall-cmd", {policy_arg(), fmt::format("--add-port={}/tcp", port)}));
      return {};
    case Backend::nft: {
      const InputChain input = KIV_TRY(nft_input(KIV_TRY(nft_snapshot(host))));
      // nft reads its arguments as rule text, so the comment needs its quotes.
      KIV_TRY(command(host, "nft",
                      {"insert", "rule", "inet", input.table, input.chain, "tcp", "dport", number,
                       "accept", "comment", fmt::format("\"{}\"", marker)}));
      return {};
    }
  }
  return {};
}

bool is_ipv6_rule(const UfwRule& rule) { return rule.rule.contains("(v6)"); }

// ufw applies the first rule that matches, in each family, so nothing of the same family may come
// before the owned one.
Result<bool> verify_ufw(const HostPaths& host, const std::string& marker, std::uint16_t port) {
  const std::vector<UfwRule> rules = KIV_TRY(ufw_rules(host));
  bool seen[2] = {false, false};
  int matching = 0;
  for (const UfwRule& rule : rules) {
    if (!is_owned(rule.comment)) continue;
    if (!is_well_formed_marker(rule.comment))
      return fail("unrecognized UFW bootstrap ownership comment");
    const UfwScope scope = KIV_TRY(ufw_scope(rule));
    if (scope.port != port || rule.comment != marker || seen[scope.ipv6]) return false;
    const auto preceding = std::ranges::find(rules, rule.number, &UfwRule::number);
    if (std::any_of(rules.begin(), preceding,
                    [&](const UfwRule& earlier) { return is_ipv6_rule(earlier) == scope.ipv6; })) {
      return fail(
          "owned UFW admission is preceded by another user rule; effective rule ordering is "
          "unverified");
    }
    seen[scope.ipv6] = true;
    ++matching;
  }
  return matching == 2 && seen[0] && seen[1];
}

Result<bool> verify_firewalld(const HostPaths& host, const std::string& marker,
                              std::uint16_t port) {
  const std::vector<std::uint16_t> running = KIV_TRY(firewalld_policy(host));
  if (!KIV_TRY(policy_owned(host))) return false;
  if (!KIV_TRY(policy_snapshot(host, View::permanent)).empty()) return false;
  const std::string short_text =
      KIV_TRY(command(host, "firewall-cmd", {"--permanent", policy_arg(), "--get-short"}));
  return running == std::vector<std::uint16_t>{port} && text::trim(short_text) == marker;
}

bool in_chain(const json::Value& rule, const InputChain& input) {
  return rule["family"].as_string() == "inet" && rule["table"].as_string() == input.table &&
         rule["chain"].as_string() == input.chain;
}

Result<bool> verify_nft(const HostPaths& host, const std::string& marker, std::uint16_t port) {
  const Ruleset ruleset = KIV_TRY(nft_snapshot(host));
  const InputChain input = KIV_TRY(nft_input(ruleset));
  const std::vector<NftRule> owned = KIV_TRY(nft_owned(ruleset));
  if (owned.size() != 1) return false;
  const NftRule& rule = owned.front();
  if (rule.family != "inet" || rule.table != input.table || rule.chain != input.chain ||
      rule.port != port || rule.comment != marker) {
    return false;
  }
  const auto first = std::ranges::find_if(
      ruleset, [&](const json::Value& element) { return in_chain(element["rule"], input); });
  if (first != ruleset.end() && (*first)["rule"]["handle"].as_u64() == rule.handle) return true;
  return fail(
      "nft owned admission is not first in the sole input chain; preceding policy may "
      "override it");
}

}  // namespace

Result<> reconcile(const HostPaths& host, const Path& binder, std::uint16_t port) {
  if (port == 0)
    return fail("bootstrap firewall admission requires the actual nonzero bound TCP port");
  const Backend chosen = KIV_TRY(backend(host));
  const std::string marker = ownership_marker(binder);
  KIV_TRY(check_safe(host, chosen, port));
  KIV_TRY(clear_admissions(host));
  KIV_TRY(add(host, chosen, marker, port));
  if (!KIV_TRY(verify(host, binder, port))) {
    return fail(
        "bootstrap-owned TCP admission is still missing or has mismatched scope after "
        "reconciliation");
  }
  return {};
}

Result<bool> verify(const HostPaths& host, const Path& binder, std::uint16_t port) {
  const std::string marker = ownership_marker(binder);
  switch (KIV_TRY(backend(host))) {
    case Backend::ufw: return verify_ufw(host, marker, port);
    case Backend::firewalld: return verify_firewalld(host, marker, port);
    case Backend::nft: return verify_nft(host, marker, port);
  }
  return false;
}

}  // namespace kiv::firewall
