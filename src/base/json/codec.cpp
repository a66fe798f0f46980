#include "base/json/codec.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/json/json.h"
#include "base/text/quote.h"

namespace kiv::json::detail {
namespace {

std::string describe(const Value& value) {
  if (value.is_null()) return "null";
  if (value.if_array()) return "sequence";
  if (value.if_object()) return "map";
  if (const auto string = value.as_string()) return "string " + text::quote(*string);
  if (value.as_bool()) return fmt::format("boolean `{}`", json::write(value));
  if (value.as_u64() || value.as_i64()) return fmt::format("integer `{}`", json::write(value));
  return fmt::format("floating point `{}`", json::write(value));
}

}  // namespace

void Codec::write_members(const void*, Writer&) const {
  throw std::logic_error("only a type that is written as an object can be flattened or tagged");
}

Outcome Codec::read_members(Members&, void*) const {
  throw std::logic_error("only a type that is read from an object can be flattened or tagged");
}

void ObjectCodec::write(const void* object, Writer& out) const {
  out.begin_object();
  write_members(object, out);
  out.end_object();
}

Outcome ObjectCodec::read(Value& value, void* object) const {
  if (!value.if_object()) return invalid_type(value, expectation());
  Members members(value);
  return read_members(members, object);
}

// Never freed, since detached threads may use a codec while the process ends. The list tells leak
// checkers so.
const Codec& keep(const Codec* codec) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<const Codec*>;
  const std::lock_guard lock(mutex);
  return *kept->emplace_back(codec);
}

std::unexpected<Fault> fault(const Value& at, std::string text) {
  return fail(Fault{std::move(text), &at});
}

std::unexpected<Fault> invalid_type(const Value& found, std::string_view expected) {
  return fault(found, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

std::unexpected<Fault> invalid_value(const Value& found, std::string_view expected) {
  return fault(found, fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

std::unexpected<Fault> invalid_length(const Value& array, std::string_view expected) {
  return fault(array,
               fmt::format("invalid length {}, expected {}", array.items().size(), expected));
}

std::unexpected<Fault> missing_field(const Value& at, std::string_view name) {
  return fault(at, fmt::format("missing field `{}`", name));
}

std::unexpected<Fault> duplicate_field(const Value& at, std::string_view name) {
  return fault(at, fmt::format("duplicate field `{}`", name));
}

std::unexpected<Fault> unknown_name(const Value& at, std::string_view what, std::string_view name,
                                    std::span<const std::string_view> known) {
  const std::string choice = known.empty() ? fmt::format("there are no {}s", what)
                             : known.size() <= 2
                                 ? fmt::format("expected `{}`", fmt::join(known, "` or `"))
                                 : fmt::format("expected one of `{}`", fmt::join(known, "`, `"));
  return fault(at, fmt::format("unknown {} `{}`, {}", what, name, choice));
}

std::string short_name(const std::type_info& type) {
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, nullptr), std::free);
  std::string_view name = demangled ? demangled.get() : type.name();
  name = name.substr(0, name.find('<'));
  return std::string(name.substr(name.rfind(':') + 1));
}

}  // namespace kiv::json::detail
