// Reads and writes JSON.
//
//   const Contact contact = KIV_TRY(json::read<Contact>(text));
//   const json::Value anything = KIV_TRY(json::parse(text));
//   const std::string line = json::write(contact);
//
// These have a form already: bool, integers (exact and range-checked), double, std::string, paths,
// json::Value and json::Object (carried as they are), std::optional (none is null), vectors, deques
// and sets, pairs, tuples and std::array (arrays of that length), and std::map (an object in key
// order; a key is a string, an integer or a type that is written as one). shape.h gives a form to
// your own types, and store.h keeps a record in a file.
//
// Writing cannot fail; bytes of a string that are not UTF-8 become U+FFFD. A failed read is an
// error of kind invalid_data, such as "missing field `id` at line 1 column 12". Bad UTF-8, text
// after the value and more than 127 levels of nesting all fail.
#pragma once

#include <string>
#include <string_view>

#include "base/json/form.h"
#include "base/json/names.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/variants.h"
#include "base/text/result.h"

namespace kiv::json {

enum class Layout {
  compact,  // No white space.
  pretty,   // One member to a line, two spaces to a level, no line feed at the end.
};

// What a typed read does about a field that the text gives twice.
enum class Repeats {
  refuse,           // Of a record's own fields; a member that holds any JSON keeps the last.
  refuse_anywhere,  // At every depth, within members that hold any JSON too.
  last_wins,
};

namespace detail {
void write(const Codec& codec, const void* object, Layout layout, std::string& out);
Value to_value(const Codec& codec, const void* object);
Result<> read(const Codec& codec, std::string_view text, Repeats repeats, void* object);
Result<> from_value(const Codec& codec, Value& value, void* object);
}  // namespace detail

// Of a repeated member, the last value stands at the place of the first.
Result<Value> parse(std::string_view text);

template <class T>
Result<T> read(std::string_view text, Repeats repeats = Repeats::refuse) {
  T object{};
  KIV_TRY(detail::read(detail::codec_of<T>(), text, repeats, &object));
  return object;
}

// Move the value in, and its strings are moved on into the result. Errors carry no position.
template <class T>
Result<T> from_value(Value value) {
  T object{};
  KIV_TRY(detail::from_value(detail::codec_of<T>(), value, &object));
  return object;
}

// Writes at the end of `out`.
template <class T>
void append(std::string& out, const T& object, Layout layout = Layout::compact) {
  detail::write(detail::codec_of<T>(), &object, layout, out);
}

template <class T>
std::string write(const T& object, Layout layout = Layout::compact) {
  std::string out;
  json::append(out, object, layout);
  return out;
}

template <class T>
std::string write_pretty(const T& object) {
  return json::write(object, Layout::pretty);
}

template <class T>
Value to_value(const T& object) {
  return detail::to_value(detail::codec_of<T>(), &object);
}

// The text as a JSON string, quotation marks included.
std::string quote(std::string_view text);

}  // namespace kiv::json
