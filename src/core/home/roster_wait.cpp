/*
 * Prints timed lines about stages that may block, for threads that have tracing on.
 * RosterTraceScope sets a thread-local flag, which RosterWait reads once, in its constructor;
 * afterwards a filled trace_ alone decides whether it prints.
 */
#include "core/home/roster_wait.h"

#include <unistd.h>

#include <utility>

#include "base/os/output.h"
#include "base/os/this_process.h"

namespace kiv::home {
namespace {

thread_local bool tracing = false;

}  // namespace

// Keeping the earlier value lets scopes nest: an inner one restores what the outer one had set.
RosterTraceScope::RosterTraceScope(bool on) : before_(std::exchange(tracing, on)) {}
RosterTraceScope::~RosterTraceScope() { tracing = before_; }
bool RosterTraceScope::enabled() { return tracing; }

RosterWait::RosterWait(std::string_view stage, std::string_view budget) {
  if (tracing) trace_ = {std::string(stage), std::string(budget), os::now()};
  progress("outcome=started producer=entered");
}

RosterWait::~RosterWait() {
  if (!finished_) progress("outcome=unwound producer=completion_not_observed");
}

// Needs a filled trace_, which progress checks before it calls.
void RosterWait::print(std::string_view event) const {
  os::report("ROSTER_WAIT pid={} thread={} stage={} elapsed_ms={} budget={} {}", os::own_pid(),
             ::gettid(), trace_->stage, os::to_ms(os::now() - trace_->started), trace_->budget,
             event);
}

}  // namespace kiv::home
