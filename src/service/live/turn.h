// The two things that a psyche runs, each a short command of its adapter: a turn, which may print
// intents, and an echo, which sums a session up in a brief.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/runtime.h"

namespace kiv::live {

enum class TurnFault {
  timed_out,
  session_lost,  // Status 95: the psyche cannot resume its own session, and needs a new one.
  failed,
};
using TurnError = ErrorOf<TurnFault>;

// The output of [session.psyche_resume], which is never blank.
Result<std::string, TurnError> run_psyche_turn(const adapter::ManifestRuntime& runtime,
                                               adapter::KeyMap keys, const adapter::Bounds& bounds);

// The brief that [session.echo_commune] makes of the history. Fails with timed_out at the budget.
Result<std::string> run_echo_commune(const adapter::ManifestRuntime& runtime, const PerchName& id,
                                     adapter::KeyMap keys, const std::vector<std::string>& history,
                                     os::Duration budget);

}  // namespace kiv::live
