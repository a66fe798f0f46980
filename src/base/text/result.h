// A failure is a value: Result<T> holds a T or an Error, and KIV_TRY passes a failure on.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kiv {

enum class ErrorKind {
  other,
  not_found,
  already_exists,
  permission_denied,
  invalid_input,
  invalid_data,
  unsupported,
  timed_out,
  would_block,
  interrupted,
  unexpected_eof,
  broken_pipe,
  connection_refused,
  connection_reset,
  connection_aborted,
  not_connected,
  address_in_use,
  out_of_sequence,  // A numbered sequence went on past what was due; reading may go on.
  output_gap,       // The same in output that the reader may ask for again from where it stands.
};

// As diagnostic lines show it: "NotFound".
std::string_view kind_name(ErrorKind kind);

// A kind to branch on and a text to show.
struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;
  int os_code = 0;  // The errno behind it, or 0.
  // A finer kind, where the callers of a module above branch on more than `kind`: a value of that
  // module's own enumeration, which it sets and reads. 0 for none.
  std::uint16_t code = 0;

  bool operator==(const Error&) const = default;
};

// The same for a module whose callers branch on kinds of its own.
template <class Kind>
struct ErrorOf {
  Kind kind;
  std::string text;

  bool operator==(const ErrorOf&) const = default;
};

template <class T = void, class E = Error>
using Result = std::expected<T, E>;

// The error for an errno, worded "No such file or directory (os error 2)".
Error os_error(int code = errno);

// The error with "<context>: " before its text.
Error with_context(std::string_view context, Error error);

// The same for the error of a Result: `KIV_TRY(with_context("Failed to bind", bind(port)));`
template <class T>
Result<T> with_context(std::string_view context, Result<T> result) {
  if (!result) return std::unexpected(with_context(context, std::move(result).error()));
  return result;
}

// `return fail(error);` ends a function that returns a Result.
template <class E>
  requires(!std::is_convertible_v<E, std::string_view>)
std::unexpected<E> fail(E error) {
  return std::unexpected(std::move(error));
}

// `return fail(ErrorKind::not_found, "no adapter {}", name);`, or with a module's own kind.
template <class Kind, class... Args>
  requires std::is_enum_v<Kind>
auto fail(Kind kind, fmt::format_string<Args...> text, Args&&... args) {
  using E = std::conditional_t<std::is_same_v<Kind, ErrorKind>, Error, ErrorOf<Kind>>;
  return fail(E{kind, fmt::format(text, std::forward<Args>(args)...)});
}

// `return fail("no adapter {}", name);` where nobody branches on the kind.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> text, Args&&... args) {
  return fail(ErrorKind::other, text, std::forward<Args>(args)...);
}

}  // namespace kiv

// Gives the value of a Result, or returns its error from the calling function:
//   const auto text = KIV_TRY(os::read_file(path));
// Not for use in a coroutine.
#define KIV_TRY(...) KIV_TRY_AS(KIV_TRY_NAME(__COUNTER__), __VA_ARGS__)
#define KIV_TRY_NAME(n) KIV_TRY_PASTE(n)
#define KIV_TRY_PASTE(n) kiv_tried_##n
#define KIV_TRY_AS(tried, ...)                                    \
  __extension__({                                                 \
    auto tried = (__VA_ARGS__);                                   \
    if (!tried) return std::unexpected(std::move(tried).error()); \
    *std::move(tried);                                            \
  })

// Errors format as their text.
template <>
struct fmt::formatter<kiv::Error> : fmt::formatter<fmt::string_view> {
  auto format(const kiv::Error& error, auto& context) const {
    return formatter<fmt::string_view>::format(error.text, context);
  }
};

template <class Kind>
struct fmt::formatter<kiv::ErrorOf<Kind>> : fmt::formatter<fmt::string_view> {
  auto format(const kiv::ErrorOf<Kind>& error, auto& context) const {
    return formatter<fmt::string_view>::format(error.text, context);
  }
};
