#include "service/firewall/ufw.h"

#include <algorithm>
#include <array>

#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "service/firewall/marker.h"

namespace kiv::firewall {
namespace {

constexpr std::string_view ufw_unit = "ufw.service";
constexpr std::string_view unavailable =
    "UFW configuration/service exists but ufw is unavailable; refusing backend fallback";

bool has_trimmed_line(std::string_view output, std::string_view wanted) {
  const text::Pieces all = text::lines(output);
  return std::ranges::any_of(all,
                             [&](std::string_view line) { return text::trim(line) == wanted; });
}

// The last ENABLED line of ufw.conf, if it can be read.
std::optional<bool> configured_enabled(const HostPaths& host) {
  const auto conf = os::read_file(host.ufw_conf());
  if (!conf || !text::is_valid_utf8(*conf)) return std::nullopt;
  std::optional<bool> enabled;
  for (const std::string_view line : text::lines(*conf)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed == "ENABLED=no") enabled = false;
    if (trimmed == "ENABLED=yes") enabled = true;
  }
  return enabled;
}

// Of a trimmed line: what the listing prints around its rules.
bool is_listing_furniture(std::string_view line) {
  if (line.empty() || line == "Status: active") return true;
  if (text::split_whitespace(line) == text::Pieces{"To", "Action", "From"}) return true;
  std::string without_hyphens(line);
  std::erase(without_hyphens, '-');
  return text::is_blank(without_hyphens);
}

Result<UfwRule> parse_rule_line(std::string_view line) {
  const auto closing = line.find(']');
  if (!line.starts_with('[') || closing == std::string_view::npos) {
    return fail("unrecognized UFW numbered rule output; full scope cannot be established");
  }
  const auto number = text::parse_unsigned<std::uint32_t>(text::trim(line.substr(1, closing - 1)));
  if (!number) return fail("invalid UFW rule number");
  std::string_view rest = line.substr(closing + 1);
  std::string_view comment;
  if (const auto halves = text::split_once(rest, "#")) {
    rest = halves->before;
    comment = text::trim(halves->after);
  }
  return UfwRule{.number = *number,
                 .rule = text::join(text::split_whitespace(rest), " "),
                 .comment = std::string(comment)};
}

}  // namespace

UnitState unit_state(const HostPaths& host, std::string_view unit) {
  const auto shown =
      command(host, "systemctl", {"show", "--property=ActiveState", "--value", std::string(unit)});
  if (!shown) return UnitState::undetermined;
  const std::string_view state = text::trim(*shown);
  if (state == "inactive") return UnitState::inactive;
  constexpr std::array<std::string_view, 5> present = {"active", "failed", "reloading",
                                                       "activating", "deactivating"};
  if (std::ranges::find(present, state) != present.end()) return UnitState::present;
  return UnitState::undetermined;
}

Result<bool> ufw_active(const HostPaths& host) {
  if (!executable(host, "ufw")) {
    if (os::link_info(host.ufw_dir) || unit_state(host, ufw_unit) == UnitState::present) {
      return fail("{}", unavailable);
    }
    return false;
  }
  const auto status = command(host, "ufw", {"status"});
  if (status && has_trimmed_line(*status, "Status: active")) return true;
  if (status && text::trim(*status) == "Status: inactive") return false;
  const std::string detail = status ? "unrecognized ufw status output" : status.error().text;
  if (configured_enabled(host) == false && unit_state(host, ufw_unit) == UnitState::inactive) {
    return false;
  }
  return fail("UFW is installed but its activity/rules are opaque; refusing backend fallback: {}",
              detail);
}

Result<std::vector<UfwRule>> ufw_rules(const HostPaths& host) {
  const std::string listing = KIV_TRY(command(host, "ufw", {"status", "numbered"}));
  return ufw_numbered(listing);
}

Result<std::vector<UfwRule>> ufw_numbered(std::string_view listing) {
  if (!has_trimmed_line(listing, "Status: active")) {
    return fail("UFW is inactive or its numbered rule listing is unrecognized");
  }
  std::vector<UfwRule> rules;
  for (const std::string_view raw : text::lines(listing)) {
    const std::string_view line = text::trim(raw);
    if (is_listing_furniture(line)) continue;
    rules.push_back(KIV_TRY(parse_rule_line(line)));
  }
  return rules;
}

std::optional<std::uint16_t> port_with_suffix(std::string_view word, std::string_view suffix) {
  const auto digits = text::strip_suffix(word, suffix);
  if (!digits) return std::nullopt;
  const auto port = text::parse_unsigned<std::uint16_t>(*digits);
  if (!port || *port == 0) return std::nullopt;
  return *port;
}

Result<UfwScope> ufw_scope(const UfwRule& rule) {
  const text::Pieces words = text::split_whitespace(rule.rule);
  const bool ipv4 = words.size() == 4 && text::Pieces(words.begin() + 1, words.end()) ==
                                             text::Pieces{"ALLOW", "IN", "Anywhere"};
  const bool ipv6 =
      words.size() == 6 && text::Pieces(words.begin() + 1, words.end()) ==
                               text::Pieces{"(v6)", "ALLOW", "IN", "Anywhere", "(v6)"};
  if (!ipv4 && !ipv6) {
    return fail("owned UFW rule {} has unrecognized/restricted scope; left untouched", rule.number);
  }
  const auto port = port_with_suffix(words.front(), "/tcp");
  if (!port) return fail("owned UFW rule {} is not a single TCP port; left untouched", rule.number);
  return UfwScope{.port = *port, .ipv6 = ipv6};
}

Result<bool> ufw_config_owned(const HostPaths& host) {
  const std::string added = KIV_TRY(command(host, "ufw", {"show", "added"}));
  const text::Pieces all = text::lines(added);
  if (std::ranges::none_of(
          all, [](std::string_view line) { return line.starts_with("Added user rules"); })) {
    return fail("unrecognized UFW configured-rule listing; cannot prove cleanup");
  }
  std::string unquoted = added;
  std::ranges::replace(unquoted, '"', ' ');
  std::ranges::replace(unquoted, '\'', ' ');
  const text::Pieces tokens = text::split_whitespace(unquoted);
  return std::ranges::any_of(tokens, [](std::string_view token) { return is_owned(token); });
}

}  // namespace kiv::firewall
