// Reads and writes TOML.
//
//   const Service service = KIV_TRY(toml::read<Service>(text));
//   const toml::Value anything = KIV_TRY(toml::parse(text));
//   const std::string document = toml::write(service);
//
// These have a form already: bool, std::uint32_t, std::uint64_t, std::string, toml::Value (carried
// as it is), vectors and toml::Map. shape.h gives a form to your own types.
//
// Writing cannot fail; an integer beyond TOML's largest, 2^63 - 1, is written as that. A read ends
// at its first fault, with an error of kind invalid_data (read_error.h shows two).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text/result.h"
#include "base/toml/codec.h"
#include "base/toml/document.h"  // IWYU pragma: export
#include "base/toml/value.h"     // IWYU pragma: export

namespace kiv::toml {

// Visits keys in the order of the text. An error quotes the faulty line.
template <class T>
Result<T> read(std::string_view document) {
  const Value root = KIV_TRY(parse(document));
  T object{};
  const auto outcome = detail::Codec<T>::read(root, {detail::Origin::text}, object);
  if (!outcome) return fail(outcome.error().with_excerpt(document));
  return object;
}

// Visits keys in byte order, and takes a date-time for a string. An error names the key path.
template <class T>
Result<T> from_value(const Value& value) {
  T object{};
  const auto outcome = detail::Codec<T>::read(value, {detail::Origin::value}, object);
  if (!outcome) return fail(outcome.error().with_key_path());
  return object;
}

template <class T>
Value to_value(const T& object) {
  return detail::Codec<T>::write(object);
}

// Of a record, a map or a value that holds a table.
template <class T>
std::string write(const T& object) {
  return toml::format(std::get<Table>(toml::to_value(object).data));
}

// The keys that reading a T would skip, depth first and in byte order: "key", "[table]",
// "[table].key", "[table.inner]". What lies inside an unknown table is not listed.
template <class T>
std::vector<std::string> unknown_keys(const Value& value) {
  detail::KeySearch search;
  detail::Codec<T>::search(value, search);
  return std::move(search.found);
}

}  // namespace kiv::toml
