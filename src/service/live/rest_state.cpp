#include "service/live/rest_state.h"

#include <array>

#include "core/home/info_updates.h"
#include "core/home/liveness.h"

namespace kiv::live {
namespace {

constexpr std::array<std::string_view, 3> shown_names{"Active", "Dormant", "Suspended"};

std::optional<RestState> recorded_state(const home::InfoJson& info) {
  return info.rest.state ? info.rest.state->known() : std::nullopt;
}

// Whatever is recorded, an endpoint that is not alive is dormant while it waits for a session to
// bind, and otherwise suspended.
RestState state_that_counts(const home::Perch& perch, std::optional<RestState> recorded,
                            std::optional<bool> liveness) {
  if (liveness ? *liveness : home::is_perch_alive(perch)) {
    return recorded.value_or(RestState::active);
  }
  return home::is_perch_unbound(perch) ? RestState::dormant : RestState::suspended;
}

bool has_idled_out(const home::InfoJson& info, const RestOptions& options) {
  const std::uint64_t delay =
      info.rest.auto_suspend_after_ms.value_or(options.default_auto_suspend_ms.value_or(0));
  return delay != 0 && info.rest.dormant_since_ms &&
         os::age_ms(*info.rest.dormant_since_ms, options.now_ms) >= delay;
}

RestState next_state(RestState from, RestEvent event, bool idled_out) {
  switch (event) {
    case RestEvent::rest:
    case RestEvent::rest_shift: return from == RestState::active ? RestState::dormant : from;
    case RestEvent::suspend: return RestState::suspended;
    case RestEvent::idle:
      return from == RestState::dormant && idled_out ? RestState::suspended : from;
    case RestEvent::wake: return RestState::active;
  }
  return from;
}

}  // namespace

std::string_view rest_state_name(RestState state) {
  return shown_names.at(std::to_underlying(state));
}

std::string RestEdge::text() const {
  return fmt::format("{}->{}", rest_state_name(from), rest_state_name(to));
}

std::optional<RestReading> read_rest(const home::Perch& perch) {
  const auto info = home::read_info(perch);
  const auto state = info ? recorded_state(*info) : std::nullopt;
  if (!state) return std::nullopt;
  return RestReading{*state, info->rest.dormant_since_ms, info->rest.auto_suspend_after_ms};
}

Error not_hosted_error() {
  return {ErrorKind::not_found,
          "this endpoint is not hosted on this node — `kiv endpoint list` shows where it lives"};
}

RestResult apply_event(const home::Perch& perch, RestEvent event, const RestOptions& options,
                       const RestEffects& effects) {
  const auto info = home::read_info(perch);
  if (!info) return fail(not_hosted_error());
  const RestState from = state_that_counts(perch, recorded_state(*info), options.liveness);
  const RestState to = next_state(from, event, has_idled_out(*info, options));
  if (to == from) return std::nullopt;

  const RestEdge edge{.from = from, .to = to, .echo = from == RestState::active};
  const Result<> echoed = edge.echo ? effects.echo() : Result<>{};
  const auto since = to == RestState::dormant ? std::optional(options.now_ms) : std::nullopt;
  if (const auto saved = home::set_rest_state(perch, to, since); !saved) {
    return fail("persist rest state: {}", saved.error());
  }
  if (to == RestState::active) effects.woken();
  if (!echoed) return fail("transition echo failed (state persisted): {}", echoed.error());
  return edge;
}

}  // namespace kiv::live
