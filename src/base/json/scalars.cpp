// The codecs of booleans, numbers, strings and values that are carried as they are.
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/json/codec.h"
#include "base/json/tree.h"

namespace kiv::json {
namespace detail {
namespace {

class BoolCodec final : public Codec {
  void write(const void* object, Writer& out) const override { out.value(as<bool>(object)); }

  Outcome read(Value& value, void* object) const override {
    const auto flag = value.as_bool();
    if (!flag) return invalid_type(value, "a boolean");
    as<bool>(object) = *flag;
    return {};
  }
};

// It serves every integer type of Integer's size and sign, so it copies bytes.
template <class Integer>
class IntegerCodec final : public Codec {
  // Several distinct types can share one size and sign, such as long and long long where both have
  // 64 bits. The object may be either, so it is reached by memcpy, as a cast to Integer& would
  // break the aliasing rules.
  void write(const void* object, Writer& out) const override {
    Integer number = 0;
    std::memcpy(&number, object, sizeof number);
    out.value(number);
  }

  Outcome read(Value& value, void* object) const override {
    // Unsigned comes first because the upper half of the u64 range does not fit an i64. A negative
    // number falls through to the second line, and a value that is neither, such as 1.0 or "7", is
    // an error of type.
    if (const auto natural = value.as_u64()) return store(*natural, value, object);
    if (const auto negative = value.as_i64()) return store(*negative, value, object);
    return invalid_type(value, name());
  }

  static Outcome store(auto wide, const Value& value, void* object) {
    // `in_range` compares the mathematical values, whatever the signs: for u16, 65536 is refused,
    // and for u64, -1 is refused and does not wrap round. The object is still untouched at this
    // point.
    if (!std::in_range<Integer>(wide)) return invalid_value(value, name());
    const auto number = static_cast<Integer>(wide);
    std::memcpy(object, &number, sizeof number);
    return {};
  }

  static std::string name() {
    return fmt::format("{}{}", std::is_signed_v<Integer> ? 'i' : 'u', 8 * sizeof(Integer));
  }
};

class DoubleCodec final : public Codec {
  void write(const void* object, Writer& out) const override { out.value(as<double>(object)); }

  Outcome read(Value& value, void* object) const override {
    const auto number = value.as_double();
    if (!number) return invalid_type(value, "f64");
    as<double>(object) = *number;
    return {};
  }
};

class StringCodec final : public Codec {
  void write(const void* object, Writer& out) const override {
    out.string(as<std::string>(object));
  }

  Outcome read(Value& value, void* object) const override {
    std::string* text = value.if_string();
    if (!text) return invalid_type(value, "a string");
    // This empties the string in the tree, so the caller cannot count on `value` after a
    // successful read.
    as<std::string>(object) = std::move(*text);
    return {};
  }

  std::optional<bool> is_empty(const void* object) const override {
    return as<std::string>(object).empty();
  }
};

class ValueCodec final : public Codec {
  void write(const void* object, Writer& out) const override { out.value(as<Value>(object)); }

  Outcome read(Value& value, void* object) const override {
    // The assignment yields the stored Value, so repeats are merged in the object itself:
    // {"a":1,"a":2} ends as {"a":2}.
    merge_repeats(as<Value>(object) = std::move(value));
    return {};
  }

  // Null alone counts as empty here; a Value that holds an empty string or object does not.
  std::optional<bool> is_empty(const void* object) const override {
    return as<Value>(object).is_null();
  }
};

class AnyObjectCodec final : public ObjectCodec {
  void write_members(const void* object, Writer& out) const override {
    for (const auto& [name, value] : as<Object>(object)) {
      out.name(name);
      out.value(value);
    }
  }

  Outcome read_members(Members& members, void* object) const override {
    // Members gather in a local Value, so an error from `offer` leaves the target as it was.
    Value rest = Object();
    KIV_TRY(members.offer([&](Member& member) -> Claim {
      rest.if_object()->append(member.name, std::move(member.value));
      // Each member offered is claimed, whatever its name, which is why a flattened json::Object
      // has to be listed last.
      return true;
    }));
    // `append` was given repeated names too, so they are merged once all members are in.
    merge_repeats(rest);
    as<Object>(object) = std::move(*rest.if_object());
    return {};
  }

  std::optional<bool> is_empty(const void* object) const override {
    return as<Object>(object).empty();
  }

  std::string expectation() const override { return "a map"; }
};

template <class Kind>
const Codec& the() {
  // Initialised on the first call, once even when threads race, so each Kind has a single codec
  // for the whole program.
  static const Codec& codec = make_codec<Kind>();
  return codec;
}

template <class Signed>
const Codec& integer_codec(bool is_signed) {
  return is_signed ? the<IntegerCodec<Signed>>()
                   : the<IntegerCodec<std::make_unsigned_t<Signed>>>();
}

}  // namespace

const Codec& integer_codec(std::size_t bytes, bool is_signed) {
  switch (bytes) {
    case 1: return integer_codec<std::int8_t>(is_signed);
    case 2: return integer_codec<std::int16_t>(is_signed);
    case 4: return integer_codec<std::int32_t>(is_signed);
    // Takes 8 and whatever the other cases lack, so callers must pass 1, 2, 4 or 8.
    default: return integer_codec<std::int64_t>(is_signed);
  }
}

}  // namespace detail

using detail::the;

// A bool has no namespace of its own; the For tag is what lets argument-dependent lookup find
// these overloads.
Form<bool> shape_of(For<bool>) { return Form<bool>(the<detail::BoolCodec>()); }
Form<double> shape_of(For<double>) { return Form<double>(the<detail::DoubleCodec>()); }
Form<std::string> shape_of(For<std::string>) {
  return Form<std::string>(the<detail::StringCodec>());
}
Form<Value> shape_of(For<Value>) { return Form<Value>(the<detail::ValueCodec>()); }
Form<Object> shape_of(For<Object>) { return Form<Object>(the<detail::AnyObjectCodec>()); }

}  // namespace kiv::json
