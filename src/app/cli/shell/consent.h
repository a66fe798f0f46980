// Asking a person before a shell verb acts: at the terminal when there is one; otherwise by a
// consent notification when the answer may be remembered, or not at all.
#pragma once

#include <string_view>

#include "core/home/home.h"
#include "service/shell/link_target.h"

namespace kiv::cli {

enum class EscalationAnswer { once, always, deny };

// Trimmed and in any case: "o"/"once", "a"/"always" where it is offered; all else denies.
EscalationAnswer parse_escalation_choice(std::string_view line, bool allow_always);

// 0 to go on: approved once, or for good with the grant saved. 1 to stop.
int escalate_spawn(const Home& home, const shell::EscalationAsk& ask, bool allow_always,
                   std::string_view reason);
int escalate_act(const Home& home, const shell::EscalationAsk& ask, bool allow_always,
                 std::string_view reason);

}  // namespace kiv::cli
