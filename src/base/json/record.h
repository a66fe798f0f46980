// The field list of a record. shape.h shows how it is used.
#pragma once

#include <bit>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "base/json/form.h"

namespace kiv::json {
namespace detail {

enum class Presence { required, defaulted, omittable, flattened };

struct FieldSpec {
  std::string_view name;
  Presence presence;
  std::ptrdiff_t offset;
  const Codec* codec;
  std::string_view alias;
};

struct RecordSpec {
  const std::type_info* type;
  const void* fresh;  // A default-constructed record; it need not outlive `record_codec`.
  // The fields lie in typed wrappers, which `field` looks into.
  const void* fields;
  std::size_t field_count;
  FieldSpec (*field)(const void* fields, std::size_t index);
};

enum class RecordRule { deny_unknown, object_only };

const Codec& record_codec(const RecordSpec& spec);
const Codec& with_rule(const Codec& record, RecordRule rule);

}  // namespace detail

template <class Record>
class Field {
 public:
  // A pointer to a data member is the member's offset, in the Itanium ABI that Linux follows.
  template <class T>
  Field(std::string_view name, detail::Presence presence, T Record::* member,
        const detail::Codec& codec)
      : spec_{name, presence, std::bit_cast<std::ptrdiff_t>(member), &codec} {}

  // An inherited member.
  template <class Base>
    requires std::is_base_of_v<Base, Record>
  Field(const Field<Base>& inherited) : spec_(inherited.spec()) {
    char Record::* const member = std::bit_cast<char Base::*>(spec_.offset);
    spec_.offset = std::bit_cast<std::ptrdiff_t>(member);
  }

  // A second name, read but never written.
  Field alias(std::string_view name) && {
    spec_.alias = name;
    return *this;
  }

  const detail::FieldSpec& spec() const { return spec_; }

 private:
  detail::FieldSpec spec_;
};

// Unknown members are skipped. A record with nothing flattened is also read from an array of its
// values in the listed order. To change either:
//   static const auto shape = json::Shape<Policy>{...}.deny_unknown();
template <class Record>
class Shape : public Form<Record> {
 public:
  Shape() : Shape(std::initializer_list<Field<Record>>{}) {}
  Shape(std::initializer_list<Field<Record>> fields) : Form<Record>(make(fields)) {}

  Shape deny_unknown() const { return Shape(*this, detail::RecordRule::deny_unknown); }
  Shape object_only() const { return Shape(*this, detail::RecordRule::object_only); }

 private:
  Shape(const Shape& shape, detail::RecordRule rule)
      : Form<Record>(detail::with_rule(shape.codec(), rule)) {}

  static const detail::Codec& make(std::initializer_list<Field<Record>> fields) {
    const Record fresh{};
    return detail::record_codec({&typeid(Record), &fresh, fields.begin(), fields.size(),
                                 [](const void* all, std::size_t i) {
                                   return static_cast<const Field<Record>*>(all)[i].spec();
                                 }});
  }
};

// A record that is never read from an array: `Shape<Record>{...}.object_only()`, for short.
template <class Record>
class ObjectShape : public Shape<Record> {
 public:
  ObjectShape(std::initializer_list<Field<Record>> fields)
      : Shape<Record>(Shape<Record>(fields).object_only()) {}
};

// The form of one field: by default, that of its type.
template <class T>
using FieldForm = std::type_identity_t<Form<T>>;

template <class Record, class T>
Field<Record> required(std::string_view name, T Record::* member,
                       FieldForm<T> form = shape_of(For<T>{})) {
  return {name, detail::Presence::required, member, form.codec()};
}

template <class Record, class T>
Field<Record> defaulted(std::string_view name, T Record::* member,
                        FieldForm<T> form = shape_of(For<T>{})) {
  return {name, detail::Presence::defaulted, member, form.codec()};
}

template <class Record, class T>
Field<Record> omittable(std::string_view name, T Record::* member,
                        FieldForm<T> form = shape_of(For<T>{})) {
  return {name, detail::Presence::omittable, member, form.codec()};
}

template <class Record, class T>
Field<Record> optional(std::string_view name, std::optional<T> Record::* member,
                       FieldForm<T> form = shape_of(For<T>{})) {
  return {name, detail::Presence::omittable, member,
          detail::optional_codec(detail::optional_access<T>, form.codec())};
}

template <class Record, class T>
Field<Record> nullable(std::string_view name, std::optional<T> Record::* member,
                       FieldForm<T> form = shape_of(For<T>{})) {
  return {name, detail::Presence::defaulted, member,
          detail::optional_codec(detail::optional_access<T>, form.codec())};
}

template <class Record, class T>
Field<Record> flattened(T Record::* member, FieldForm<T> form = shape_of(For<T>{})) {
  return {{}, detail::Presence::flattened, member, form.codec()};
}

}  // namespace kiv::json
