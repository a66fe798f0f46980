// The long help texts of the access commands.
#pragma once

#include <string_view>

namespace kiv::cli::access_help {

// The two spellings described here are the two routes of cmd_access_allow, so a change to either
// route must be repeated in this text.
inline constexpr std::string_view allow =
    "Rules are not a whitelist. The chain is first-match, and a subject that no rule names is "
    "decided by the endpoint's mode, then the node's, then a captured subnet mode, and is "
    "otherwise allowed.\n\n"
    "The positional spelling (`allow <endpoint> <node>`) also closes an endpoint that has no mode "
    "yet, so that the machine it admits is the only one let in; the flag spelling leaves modes "
    "alone.\n\n"
    "An agent that grants a whole machine confirms it with `--admit-node`, in either spelling.";

// The flags named here are declared in endpoint_access_command, and nothing ties the two together
// if one is renamed.
inline constexpr std::string_view remove =
    "Removal names the rule rather than an id, so it is idempotent and safe in scripts. The "
    "drill-down views (`--endpoint-rules`, `--node-rules`, `--subnet-rules`) print the exact "
    "command for every rule they list.";

// `kiv node access allow` has no positional spelling, so the closing of an endpoint that the other
// text describes does not apply here.
inline constexpr std::string_view node_allow =
    "NOT a whitelist and NOT a mode change: the chain is strict first-match and bottoms at "
    "implicit-open, so this admits the named subject without excluding anyone else, and it "
    "leaves every mode exactly as it found it.";

}  // namespace kiv::cli::access_help
