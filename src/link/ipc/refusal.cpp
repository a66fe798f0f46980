/*
 * One table ties a refusal to its phrase and its ErrorKind, and is read three ways: refusal builds
 * an error from a kind, refusal_of gets the kind back from the error's code, and refusal_in_text
 * finds it by the phrase. Refusal::other has no row, so it is what a failed lookup gives. A new
 * kind needs a row here and a name in shape_of.
 */
#include "link/ipc/refusal.h"

#include <algorithm>
#include <array>

#include "base/json/shape.h"

namespace kiv::ipc {
namespace {

struct Row {
  Refusal kind;
  std::string_view phrase;
  ErrorKind error_kind = ErrorKind::other;
};

// In the order in which a text is searched: a resize that found no session is a failed resize.
constexpr std::array rows{
    Row{Refusal::unknown_command_kind, phrase::unknown_command_kind},
    Row{Refusal::resize_in_flight, phrase::resize_in_flight},
    Row{Refusal::resize_failed, phrase::resize_failed},
    Row{Refusal::controller_exclusive, phrase::controller_exclusive},
    Row{Refusal::no_such_session, phrase::no_such_session, ErrorKind::not_found},
    Row{Refusal::no_such_stream, phrase::no_such_stream, ErrorKind::not_found},
    Row{Refusal::subscriber_busy, phrase::subscriber_busy, ErrorKind::would_block},
    Row{Refusal::lease_canceled, phrase::lease_canceled},
    Row{Refusal::no_longer_held, phrase::no_longer_held},
};

// Null for Refusal::other and for a number that is no refusal, so callers must test the result.
const Row* row_of(Refusal kind) {
  const auto found = std::ranges::find(rows, kind, &Row::kind);
  return found == rows.end() ? nullptr : &*found;
}

}  // namespace

const json::Names<Refusal>& shape_of(json::For<Refusal>) {
  static const auto names =
      json::Names<Refusal>{
          {Refusal::other, "other"},
          {Refusal::unknown_command_kind, "unknown_command_kind"},
          {Refusal::no_such_session, "no_such_session"},
          {Refusal::controller_exclusive, "controller_exclusive"},
          {Refusal::resize_in_flight, "resize_in_flight"},
          {Refusal::resize_failed, "resize_failed"},
          {Refusal::no_such_stream, "no_such_stream"},
          {Refusal::subscriber_busy, "subscriber_busy"},
          {Refusal::lease_canceled, "lease_canceled"},
          {Refusal::no_longer_held, "no_longer_held"},
      }
          .otherwise(Refusal::other);
  return names;
}

Error refusal(Refusal kind, std::string text) {
  const Row* row = row_of(kind);
  return {.kind = row ? row->error_kind : ErrorKind::other,
          .text = std::move(text),
          .code = static_cast<std::uint16_t>(kind)};
}

Refusal refusal_of(const Error& error) {
  // The code may be any 16-bit number, which the enum's underlying type can hold. The table then
  // decides whether it is a refusal.
  const auto kind = static_cast<Refusal>(error.code);
  return row_of(kind) ? kind : Refusal::other;
}

Refusal refusal_in_text(std::string_view text) {
  // The match is exact, case included, so a handler's text must hold the phrase letter for letter.
  const auto found =
      std::ranges::find_if(rows, [&](const Row& row) { return text.contains(row.phrase); });
  return found == rows.end() ? Refusal::other : found->kind;
}

}  // namespace kiv::ipc
