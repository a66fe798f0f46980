// What the verbs of `kiv api` share. Each handler runs inside one of two frames:
//
//   int cmd_capability(const ApiCall& call);
//   Command("capability", "…").runs(ungated<cmd_capability>);
//
//   int cmd_presence(const ApiCall& call, const EndpointId& id);
//   Command("presence", "…").positional("id").with(proof_flags).runs(gated<cmd_presence>);
//
// Both first start the daemon and resolve the adapter. `gated` then lets only the occupant of the
// endpoint through.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "app/cli/family.h"  // IWYU pragma: export
#include "service/harness/auth.h"
#include "service/harness/call_context.h"

namespace kiv::cli::api {

// Declares --token and --session-id.
Command proof_flags(Command verb);

enum class Gate { endpoint, worker };

class ApiCall : public Invocation {
 public:
  ApiCall(const Invocation& call, harness::CallContext context)
      : Invocation(call), context_(std::move(context)) {}

  const harness::CallContext& context() const { return context_; }

  // For a verb with the proof flags.
  harness::Proof proof() const;

  // The endpoint that an operand names. These give none after writing why not, and the verb then
  // ends with status 1.
  std::optional<EndpointId> endpoint(std::string_view operand) const;
  // The same, if the caller proves that it may act for it.
  std::optional<EndpointId> admit(std::string_view operand, Gate gate = Gate::endpoint) const;

 private:
  harness::CallContext context_;
};

int run_verb(const Invocation& call, int (*verb)(const ApiCall&));

template <int (*verb)(const ApiCall&)>
int ungated(const Invocation& call) {
  return run_verb(call, verb);
}

template <int (*verb)(const ApiCall&, const EndpointId&), Gate gate = Gate::endpoint>
int gated(const Invocation& call) {
  return run_verb(call, [](const ApiCall& api_call) {
    const auto id = api_call.admit("id", gate);
    return id ? verb(api_call, *id) : 1;
  });
}

// A verb's last word, and its status. Hooks parse these, so each is exactly one line, and the
// status holds even if nobody reads standard error.

template <class... Args>
[[nodiscard]] int done(fmt::format_string<Args...> line, Args&&... args) {
  os::report(line, std::forward<Args>(args)...);
  return 0;
}

template <class... Args>
[[nodiscard]] int refused(fmt::format_string<Args...> line, Args&&... args) {
  os::report(line, std::forward<Args>(args)...);
  return 1;
}

}  // namespace kiv::cli::api
