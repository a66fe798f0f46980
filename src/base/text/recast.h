// Passing a Result on with another type of error, in place of the monadic member that this
// standard library lacks:
//   return recast(os::read_file(path), [](const Error& e) { return fail(Kind::io, "io: {}", e); });
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace kiv {
namespace detail {

template <class>
struct UnexpectedOf;
template <class E>
struct UnexpectedOf<std::unexpected<E>> {
  using type = E;
};

}  // namespace detail

// A value passes as it is; an error becomes the `std::unexpected` that `refail` returns for it.
template <class T, class E, class Refail>
auto recast(std::expected<T, E> result, Refail refail)
    -> std::expected<T,
                     typename detail::UnexpectedOf<std::invoke_result_t<Refail, const E&>>::type> {
  if (!result) return refail(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

}  // namespace kiv
