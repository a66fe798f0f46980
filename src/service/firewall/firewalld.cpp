/*
 * Asks firewall-cmd about the one provisioned policy and accepts it only in a fixed form. A
 * listing is split into named fields, the fields are held against a table of required values, and
 * only then are the ports read out. A departure from that form is a failure, so callers never act
 * on a policy they only partly understand. The running and the permanent configuration take the
 * same path and differ in the `--permanent` argument and the expected heading.
 */
#include "service/firewall/firewalld.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "service/firewall/ufw.h"

namespace kiv::firewall {
namespace {

constexpr std::string_view firewalld_unit = "firewalld.service";

// `required` is compared for exact equality, so a value that means the same but is spelled
// differently is refused.
struct Field {
  std::string_view name;
  std::string_view required;
};

// In the order in which they are checked.
constexpr std::array<Field, 12> fixed_fields = {{
    {"priority", "-32768"},
    {"target", "CONTINUE"},
    {"ingress-zones", "ANY"},
    {"egress-zones", "HOST"},
    {"services", ""},
    {"protocols", ""},
    {"masquerade", "no"},
    {"forward-ports", ""},
    {"source-ports", ""},
    {"icmp-blocks", ""},
    {"rich rules", ""},
    {"description", policy_description},
}};

using Fields = std::map<std::string, std::string, std::less<>>;

Result<Fields> scope_fields(std::string_view listing, View view) {
  const text::Pieces lines = text::lines(listing);
  // firewalld adds "(active)" behind the name of a policy in force. The running view must show it
  // and the permanent view must not, so a listing of the wrong view fails here.
  const std::string heading =
      view == View::runtime ? fmt::format("{} (active)", policy_name) : std::string(policy_name);
  if (lines.empty() || text::trim(lines.front()) != heading) {
    return fail("firewalld policy {} has an unexpected activity state", policy_name);
  }
  Fields fields;
  for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
    // A line such as "  priority: -32768" becomes the field "priority" with the value "-32768". A
    // line without a colon ends the reading.
    const auto halves = text::split_once(text::trim(*line), ":");
    if (!halves) return fail("unrecognized firewalld policy scope output");
    // `emplace` keeps the first entry and reports the second, so a repeated field is refused and
    // neither value silently wins.
    if (!fields.emplace(halves->before, text::trim(halves->after)).second) {
      return fail("duplicate firewalld policy scope field");
    }
  }
  return fields;
}

// Required fields come first, then the ones that may vary, then a search for names that are not
// known at all. A field that a newer firewalld might add is thus refused, since it could narrow or
// widen the admission.
Result<> check_scope(const Fields& fields) {
  for (const Field& field : fixed_fields) {
    const auto found = fields.find(field.name);
    if (found == fields.end() || found->second != field.required) {
      return fail(
          "firewalld policy {} has unsupported {}; full unrestricted TCP scope cannot be "
          "established",
          policy_name, field.name);
    }
  }
  // policy_ports relies on this check: it uses the result of its search for "ports" without
  // testing it.
  if (!fields.contains("ports")) return fail("firewalld policy has no ports field");
  // Optional: a listing without the field passes, and one that has it must say "no".
  if (const auto disable = fields.find("disable");
      disable != fields.end() && disable->second != "no") {
    return fail("firewalld policy {} is disabled", policy_name);
  }
  for (const auto& [name, value] : fields) {
    const bool known =
        name == "ports" || name == "disable" || name == "summary" ||
        std::ranges::any_of(fixed_fields, [&](const Field& f) { return f.name == name; });
    if (!known) return fail("firewalld policy {} contains unrecognized scope fields", policy_name);
  }
  return {};
}

}  // namespace

Args in_view(View view, Args args) {
  // Without this option firewall-cmd works on the running configuration, so the runtime view needs
  // no argument of its own.
  if (view == View::permanent) args.insert(args.begin(), "--permanent");
  return args;
}

std::string policy_arg() { return fmt::format("--policy={}", policy_name); }

Result<bool> firewalld_active(const HostPaths& host) {
  if (!executable(host, "firewall-cmd")) {
    // A missing tool means "not active" only if neither the directory nor the service unit is
    // there; otherwise firewalld may be filtering unseen.
    if (os::link_info(host.firewalld_dir) ||
        unit_state(host, firewalld_unit) == UnitState::present) {
      return fail(
          "firewalld configuration/service exists but firewall-cmd is unavailable; refusing "
          "backend fallback");
    }
    return false;
  }
  constexpr std::string_view opaque = "firewalld activity is opaque; refusing backend fallback: {}";
  const auto state = command(host, "firewall-cmd", {"--state"});
  if (state && text::trim(*state) == "running") return true;
  if (state) return fail(fmt::runtime(opaque), "unrecognized firewall-cmd --state output");
  // The state command also fails for reasons other than a stopped firewalld, so its failure counts
  // as a no only when the service unit is inactive too.
  if (unit_state(host, firewalld_unit) == UnitState::inactive) return false;
  return fail(fmt::runtime(opaque), state.error());
}

Result<std::vector<std::string>> policy_names(const HostPaths& host, View view) {
  const std::string listed =
      KIV_TRY(command(host, "firewall-cmd", in_view(view, {"--get-policies"})));
  const text::Pieces words = text::split_whitespace(listed);
  // The words are views into `listed`, which ends with this function, so they are copied into
  // strings.
  return std::vector<std::string>(words.begin(), words.end());
}

// False means only that the permanent configuration has no policy of this name. One that exists
// with another description is a failure, so a caller cannot mistake it for a free name.
Result<bool> policy_owned(const HostPaths& host) {
  const auto names = KIV_TRY(policy_names(host, View::permanent));
  if (std::ranges::find(names, policy_name) == names.end()) return false;
  const std::string description =
      KIV_TRY(command(host, "firewall-cmd", {"--permanent", policy_arg(), "--get-description"}));
  if (text::trim(description) == policy_description) return true;
  return fail("firewalld policy {} lacks the exact bootstrap ownership description; left untouched",
              policy_name);
}

Result<std::vector<std::uint16_t>> policy_snapshot(const HostPaths& host, View view) {
  const std::string listing =
      KIV_TRY(command(host, "firewall-cmd",
                      in_view(view, {"--verbose", fmt::format("--info-policy={}", policy_name)})));
  return policy_ports(listing, view);
}

Result<std::vector<std::uint16_t>> policy_ports(std::string_view listing, View view) {
  const Fields fields = KIV_TRY(scope_fields(listing, view));
  KIV_TRY(check_scope(fields));
  std::vector<std::uint16_t> ports;
  // A list with no ports gives an empty result, which is what clean-up waits for. One entry that
  // is not a single TCP port, such as 5470/udp, fails the whole reading, so no partial list is
  // returned.
  for (const std::string_view word : text::split_whitespace(fields.find("ports")->second)) {
    const auto port = port_with_suffix(word, "/tcp");
    if (!port) {
      return fail("firewalld policy {} contains a non-single-TCP admission; left untouched",
                  policy_name);
    }
    ports.push_back(*port);
  }
  return ports;
}

// A missing policy is a failure here and not an empty list. Clean-up, for which absence is fine,
// therefore asks for the names before it calls this.
Result<std::vector<std::uint16_t>> firewalld_policy(const HostPaths& host) {
  const auto names = KIV_TRY(policy_names(host, View::runtime));
  if (std::ranges::find(names, policy_name) != names.end()) {
    return policy_snapshot(host, View::runtime);
  }
  return fail(
      "firewalld needs a preprovisioned owned {} policy (description '{}', target CONTINUE, "
      "priority -32768, ingress ANY, egress HOST). Creating runtime policy definitions requires a "
      "manager reload; bootstrap will not discard unrelated runtime rules by reloading firewalld",
      policy_name, policy_description);
}

}  // namespace kiv::firewall
