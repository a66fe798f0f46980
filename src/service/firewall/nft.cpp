/*
 * Turns nft's JSON listing into a ruleset and reads two things from it: the input chain that can
 * be joined, and the rules that carry a marker. nft_snapshot runs the tool and hands its text to
 * nft_ruleset; nft_input and nft_owned work on the elements that come back and change nothing.
 * Statements are compared whole with the JSON that is expected, so an unknown key or operator
 * makes a rule fail rather than go unnoticed.
 */
#include "service/firewall/nft.h"

#include <algorithm>
#include <array>

#include "base/json/json.h"
#include "base/text/ascii.h"
#include "service/firewall/marker.h"

namespace kiv::firewall {
namespace {

std::string text_member(const json::Value& object, std::string_view name) {
  return std::string(object[name].as_string().value_or(""));
}

bool is_family(std::string_view family) {
  return family == "ip" || family == "ip6" || family == "inet";
}

json::Value match(json::Value left, json::Value right) {
  return json::Object{
      {"match",
       json::Object{{"op", "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

const json::Value& protocol_match() {
  static const json::Value shape =
      match(json::Object{{"meta", json::Object{{"key", "l4proto"}}}}, "tcp");
  return shape;
}

json::Value port_match(std::uint64_t port) {
  return match(json::Object{{"payload", json::Object{{"protocol", "tcp"}, {"field", "dport"}}}},
               port);
}

const json::Value& accept() {
  static const json::Value shape = json::Object{{"accept", nullptr}};
  return shape;
}

Result<NftRule> owned_rule(const json::Value& rule, std::string_view comment) {
  if (!is_well_formed_marker(comment)) {
    return fail("nft bootstrap comment has an unknown ownership version/identity; left untouched");
  }
  NftRule owned{.family = text_member(rule, "family"),
                .table = text_member(rule, "table"),
                .chain = text_member(rule, "chain"),
                .comment = std::string(comment)};
  if (!is_family(owned.family) || !identifier(owned.table) || !identifier(owned.chain)) {
    return fail("nft owned rule has unsupported family/table/chain; left untouched");
  }
  const json::Array* expr = rule["expr"].if_array();
  if (!expr) return fail("nft owned rule has no structured expression");
  std::span<const json::Value> statements = *expr;
  // The l4proto match is optional. With it dropped, both accepted forms come down to the same two
  // statements, the port match and the accept.
  if (!statements.empty() && statements.front() == protocol_match()) {
    statements = statements.subspan(1);
  }
  // A counter between the two makes three statements and a missing accept leaves one. Both end
  // here, before statements[0] is read.
  if (statements.size() != 2 || statements[1] != accept()) {
    return fail("nft owned rule has unsupported predicates/actions; left untouched");
  }
  // The number is read first because the full shape can only be built from it. A set of ports or
  // the string "5470" yields none.
  const auto port = statements[0]["match"]["right"].as_u64();
  if (!port || *port < 1 || *port > 65535) {
    return fail("nft owned rule does not name one TCP destination port");
  }
  // The lookup above ignores the operator and the field, so a "!=" or an "sport" match arrives
  // here with a valid port. Only this comparison stops it.
  if (statements[0] != port_match(*port)) {
    return fail("nft owned rule has restricted/unknown match scope; left untouched");
  }
  const auto handle = rule["handle"].as_u64();
  if (!handle) return fail("nft owned rule has no deletion handle");
  owned.handle = *handle;
  owned.port = static_cast<std::uint16_t>(*port);
  return owned;
}

}  // namespace

Result<Ruleset> nft_snapshot(const HostPaths& host) {
  const std::string listing =
      KIV_TRY(command(host, "nft", {"--json", "--handle", "list", "ruleset"}));
  return nft_ruleset(listing);
}

Result<Ruleset> nft_ruleset(std::string_view listing) {
  auto document = json::parse(listing);
  if (!document) return fail("nft ruleset JSON is unreadable: {}", document.error());
  const json::Array* elements =
      document->if_object() ? (*document)["nftables"].if_array() : nullptr;
  if (!elements) return fail("nft JSON has no ruleset array");
  return *elements;
}

Result<InputChain> nft_input(const Ruleset& ruleset) {
  // The pointers lead into the caller's ruleset, and the names are copied out before returning.
  std::vector<const json::Value*> candidates;
  for (const json::Value& element : ruleset) {
    const json::Value& chain = element["chain"];
    if (!chain.if_object()) continue;
    // Chains of ip and ip6 are counted although they cannot be chosen, so that one beside the inet
    // chain is refused below. A netdev or bridge chain does not count.
    if (chain["hook"].as_string() == "input" &&
        is_family(chain["family"].as_string().value_or(""))) {
      candidates.push_back(&chain);
    }
  }
  if (candidates.empty()) {
    return fail(
        "nft has no recognized existing inet input chain; bootstrap will not create a separate "
        "base chain whose accept can be overridden by later chains");
  }
  const json::Value& chain = *candidates.front();
  // The mere presence of "dev" or "devices" refuses the chain, even with an empty list.
  if (candidates.size() > 1 || chain["family"].as_string() != "inet" ||
      chain["type"].as_string() != "filter" || chain.find("dev") || chain.find("devices")) {
    return fail(
        "nft requires one unrestricted inet/filter input base chain; "
        "multiple/family-specific/device-bound input chains are unsupported");
  }
  InputChain found{.table = text_member(chain, "table"), .chain = text_member(chain, "name")};
  if (!identifier(found.table) || !identifier(found.chain)) {
    return fail("nft input table/chain identifier requires unsupported quoting; no changes made");
  }
  return found;
}

bool identifier(std::string_view text) {
  const auto word = [](char c) { return text::is_ascii_alnum(c) || c == '_'; };
  return !text.empty() && (text::is_ascii_alpha(text.front()) || text.front() == '_') &&
         text::all_bytes(text, word);
}

Result<std::vector<NftRule>> nft_owned(const Ruleset& ruleset) {
  std::vector<NftRule> owned;
  for (const json::Value& element : ruleset) {
    const json::Value& rule = element["rule"];
    if (!rule.if_object()) continue;
    const auto comment = rule["comment"].as_string();
    // Rules without a marker are passed over before their other members are read, so their form
    // does not matter.
    if (!comment || !is_owned(*comment)) continue;
    owned.push_back(KIV_TRY(owned_rule(rule, *comment)));
  }
  return owned;
}

}  // namespace kiv::firewall
