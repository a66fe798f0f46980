// An endpoint is active, dormant or suspended. This is how events move it between the three; the
// state lives only in its status record. rest.h adds what follows from a move.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/info.h"
#include "core/home/perch.h"

namespace kiv::live {

using home::RestState;

// As people and peers see it: "Active".
std::string_view rest_state_name(RestState state);

enum class RestEvent {
  rest,        // Its controller has left.
  rest_shift,  // It has become active on another node.
  suspend,
  idle,  // Time has passed.
  wake,
};

struct RestEdge {
  RestState from;
  RestState to;
  bool echo = false;  // It stopped being active, so its psyche sums the session up.

  // "Active->Suspended"
  std::string text() const;

  bool operator==(const RestEdge&) const = default;
};

// No edge when the event changes nothing.
using RestResult = Result<std::optional<RestEdge>>;

// The failure, of kind not_found, for an endpoint that has no status record.
Error not_hosted_error();

struct RestReading {
  RestState state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
};

// What the record says; none without a record or a known state in it.
std::optional<RestReading> read_rest(const home::Perch& perch);

struct RestOptions {
  std::optional<bool> liveness;
  // Only `idle` needs it, and only for an endpoint that has no delay of its own.
  std::optional<std::uint64_t> default_auto_suspend_ms;
  std::uint64_t now_ms = os::now_ms();
};

struct RestEffects {
  // Before the state is saved. Its failure is the result, but the state is saved all the same.
  std::function<Result<>()> echo;
  // After an active state is saved.
  std::function<void()> woken;
};

// Any thread or process may call it at any time; of two that race, the later write stands.
RestResult apply_event(const home::Perch& perch, RestEvent event, const RestOptions& options,
                       const RestEffects& effects);

}  // namespace kiv::live
