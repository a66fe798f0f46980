// The broker's refusals that a client decides on. One crosses the socket as an ErrorEvent: the text
// that a person reads, and beside it the kind that code branches on. A client never looks into the
// text.
//
// A process of an older release sends the text alone, and reads nothing but the text. So each of
// these texts keeps the phrase that names its kind, and one function (refusal_in_text) finds the
// kind in a text that came without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/fwd.h"
#include "base/text/result.h"

namespace kiv::ipc {

enum class Refusal : std::uint16_t {
  other,                 // Nothing for the client to decide on: it is shown as it stands.
  unknown_command_kind,  // The broker is of a release that predates the request.
  no_such_session,
  controller_exclusive,  // The client no longer holds the seat that the request needs.
  resize_in_flight,
  resize_failed,
  no_such_stream,
  subscriber_busy,  // Another subscriber still drains the stream, or the presence log.
  lease_canceled,   // The stream's subscriber was poisoned, and its serving leg has ended.
  no_longer_held,   // Applied once, by a broker that has restarted since and lost what it made.
};

// The kind's name on the wire. A name that this release does not know reads as `other`.
const json::Names<Refusal>& shape_of(json::For<Refusal>);

// The words that each text holds, for clients of older releases.
namespace phrase {
inline constexpr std::string_view unknown_command_kind = "unknown command kind";
inline constexpr std::string_view no_such_session = "no such session";
inline constexpr std::string_view controller_exclusive = "controller-exclusive";
inline constexpr std::string_view resize_in_flight = "a resize transition is already in flight";
inline constexpr std::string_view resize_failed = "resize failed";
inline constexpr std::string_view no_such_stream = "no such stream";
inline constexpr std::string_view subscriber_busy = "subscriber busy";
inline constexpr std::string_view lease_canceled = "lease canceled";
inline constexpr std::string_view no_longer_held = "no longer held";
}  // namespace phrase

// The error that a handler fails with, to be sent as that refusal. Its ErrorKind is the one that
// fits (not_found for a session or a stream that is not there, would_block for a busy subscriber),
// for the broker's own callers.
Error refusal(Refusal kind, std::string text);

// `return refuse(Refusal::no_such_stream, "{} {}", phrase::no_such_stream, id);`
template <class... Args>
std::unexpected<Error> refuse(Refusal kind, fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(refusal(kind, fmt::format(text, std::forward<Args>(args)...)));
}

// The refusal that an error carries, here or from across the socket; `other` for any other error.
// It survives with_context, but not an error made afresh from the text.
Refusal refusal_of(const Error& error);

// The kind that a text without one names, as an older release would have read it: the first whose
// phrase it holds, or `other`.
Refusal refusal_in_text(std::string_view text);

}  // namespace kiv::ipc
