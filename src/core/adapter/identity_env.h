// The variables by which a process inside a session knows who it is. Whatever inherits them by
// accident would speak as that endpoint.
#pragma once

#include <array>
#include <string_view>

#include "base/os/program.h"

namespace kiv::adapter {

// A shell's program finds its link token here, where no other account can read it, as a command
// line can be.
inline constexpr std::string_view link_token_variable = "KIV_LINK_TOKEN";

inline constexpr std::array<std::string_view, 4> identity_variables = {
    "KIV_ENDPOINT_ID", "FEN_SESSION_ID", "KIV_AGENT_ID", link_token_variable};

// Each process of a session the broker hosts has this, with a value that marks that session alone.
inline constexpr std::string_view session_mark_variable = "KIV_SESSION_MARK";

// Overrides the program's earlier environment edits, so call it last.
void withhold_identity(os::Program& program);

// Those and a session's mark, for a program that is to run outside every session, as the daemon
// and each shell do, whoever starts them. Overrides earlier edits as well.
void withhold_session(os::Program& program);

// Takes them, a session's mark and its test switches out of our own environment. For the daemon
// and the brain, before they start a thread. The settings of how messages are typed stay: the
// daemon reads them as it makes each session's typist.
void scrub_identity_env();

}  // namespace kiv::adapter
