// Gives your own types a TOML form, for the functions of toml.h: write a function
// `shape_of(toml::For<T>)` in T's namespace. T must be default-constructible.
//
// A record gives the name that errors call it by, and lists its fields once:
//
//   const toml::Shape<Service>& shape_of(toml::For<Service>) {
//     static const toml::Shape<Service> shape{"Service", {
//         toml::required("command", &Service::command),
//         toml::optional("cwd", &Service::cwd),
//         toml::defaulted("stop_grace_ms", &Service::stop_grace_ms),
//         toml::omittable("keys", &Service::keys),
//     }};
//     return shape;
//   }
//
//                when it is missing          it is written
//   required     "missing field `command`"   always
//   optional     none                        unless none
//   defaulted    the member's initialiser    always
//   omittable    the member's initialiser    unless it equals that (empty, false, zero, ...)
//
// Unknown keys are skipped. A record is also read from an array of its values in the listed order;
// values beyond the last field are ignored by `read` and refused by `from_value`.
//
// An enumeration lists its names (names.h).
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "base/toml/codec.h"
#include "base/toml/names.h"  // IWYU pragma: export
#include "base/toml/toml.h"   // IWYU pragma: export

namespace kiv::toml {

template <class Record>
class Field {
 public:
  template <class T>
  Field(std::string_view name, detail::Presence presence, T Record::* member)
      : spec_{.name = name, .presence = presence, .search = detail::Codec<T>::search} {
    spec_.read = [member](const Value& value, detail::Reading how, void* record) {
      return detail::Codec<T>::read(value, how, static_cast<Record*>(record)->*member);
    };
    spec_.write = [member, presence](const void* record) -> std::optional<Value> {
      const T& held = static_cast<const Record*>(record)->*member;
      if (presence == detail::Presence::omittable && held == Record{}.*member) return std::nullopt;
      return detail::Codec<T>::write(held);
    };
  }

  // What errors call the field's integer type, in place of u32 or u64.
  Field expecting(std::string_view integer_name) && {
    spec_.integer_name = integer_name;
    return std::move(*this);
  }

  const detail::FieldSpec& spec() const { return spec_; }

 private:
  detail::FieldSpec spec_;
};

template <class Record>
class Shape {
 public:
  Shape(std::string_view name, std::initializer_list<Field<Record>> fields) : spec_{name} {
    spec_.fields.reserve(fields.size());
    for (const auto& field : fields) spec_.fields.push_back(field.spec());
  }

  const detail::RecordSpec& spec() const { return spec_; }

 private:
  detail::RecordSpec spec_;
};

template <class Record, class T>
Field<Record> required(std::string_view name, T Record::* member) {
  return {name, detail::Presence::required, member};
}

template <class Record, class T>
Field<Record> defaulted(std::string_view name, T Record::* member) {
  return {name, detail::Presence::defaulted, member};
}

template <class Record, class T>
Field<Record> omittable(std::string_view name, T Record::* member) {
  return {name, detail::Presence::omittable, member};
}

template <class Record, class T>
Field<Record> optional(std::string_view name, std::optional<T> Record::* member) {
  return toml::omittable(name, member);
}

}  // namespace kiv::toml
