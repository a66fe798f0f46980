// The words of `kiv endpoint access allow|deny|remove` as one access rule, and a rule as a
// sentence. Nothing here writes a store; a refusal is a finished line, without its line feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/access_rule.h"

namespace kiv::cli {

// `self`, a 64-hex key or a node's label, to the node's key in lower case.
Result<std::string> resolve_node_spelling(const Home& home, std::string_view spelling);

struct RuleWords {
  bool deny = false;
  std::optional<std::string> surfaces;
  std::optional<std::string> sender_endpoint;
  std::optional<std::string> node;  // Already resolved.
  std::optional<std::string> subnet;
  std::optional<std::string> origin;
  // Adding a rule checks its surface names against the table; removing one takes any name, so
  // that a rule stored with a misspelt name can still be taken out.
  bool check_surfaces = true;
};

Result<trust::AccessRule> build_access_rule(const RuleWords& words);

// "endpoint alpha (agent callers only) may reach MSG".
std::string describe_rule(const trust::AccessRule& rule);

}  // namespace kiv::cli
