// What all JSON forms share, and the forms of the standard types. Callers include json.h.
//
// A template here only describes its type, as a few one-line functions over `void*`. The reading
// and writing is done by a Codec, compiled once.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "base/json/fwd.h"
#include "base/json/value.h"
#include "base/text/result.h"

namespace kiv::json {
namespace detail {

class Codec;

template <class T>
T& as(void* object) {
  return *static_cast<T*>(object);
}

template <class T>
const T& as(const void* object) {
  return *static_cast<const T*>(object);
}

}  // namespace detail

// How a T is written and read. A form is a handle to a codec that is never freed: make each once,
// in a static.
template <class T>
class Form {
 public:
  explicit Form(const detail::Codec& codec) : codec_(&codec) {}
  const detail::Codec& codec() const { return *codec_; }

 private:
  const detail::Codec* codec_;
};

namespace detail {

template <class T>
const Codec& codec_of();

// Containers look their element's codec up when they need it, so a record may hold a list of
// itself.
using FindCodec = const Codec& (*)();

struct Type {
  FindCodec codec;
  void* (*create)();
  void (*destroy)(void*);
};

template <class T>
inline constexpr Type type_of{
    codec_of<T>,
    []() -> void* { return new T(); },
    [](void* object) { delete static_cast<T*>(object); },
};

struct OptionalAccess {
  const void* (*get)(const void* optional);  // Null for none.
  void* (*emplace)(void* optional);
  void (*reset)(void* optional);
};

template <class T>
inline constexpr OptionalAccess optional_access{
    [](const void* optional) -> const void* {
      return as<std::optional<T>>(optional) ? &*as<std::optional<T>>(optional) : nullptr;
    },
    [](void* optional) -> void* { return &as<std::optional<T>>(optional).emplace(); },
    [](void* optional) { as<std::optional<T>>(optional).reset(); },
};

// Is shown each element of a container. Only maps have keys.
class Visitor {
 public:
  virtual void visit(const void* key, const void* element) = 0;

 protected:
  ~Visitor() = default;
};

struct ContainerAccess {
  const Type* key;
  const Type* element;
  bool (*empty)(const void* container);
  void (*clear)(void* container);
  void (*each)(const void* container, Visitor& visitor);
  // Moves the key and the element in, and leaves them as new.
  void (*add)(void* container, void* key, void* element);
};

struct TupleElement {
  FindCodec codec;
  std::ptrdiff_t offset;
};

// The two functions of a Via with their types taken off, and the two that call them.
struct Conversion {
  using Function = void (*)();
  const Type* wire;
  Function to_wire;
  Function from_wire;
  void (*call_to)(Function, const void* object, void* wire);
  Result<> (*call_from)(Function, void* wire, void* object);
};

const Codec& integer_codec(std::size_t bytes, bool is_signed);
const Codec& optional_codec(const OptionalAccess& access, FindCodec content);
const Codec& optional_codec(const OptionalAccess& access, const Codec& content);
const Codec& list_codec(const ContainerAccess& access);
const Codec& map_codec(const ContainerAccess& access);
const Codec& tuple_codec(std::initializer_list<TupleElement> elements);
const Codec& via_codec(const Conversion& conversion);

template <class T>
concept Map = requires {
  typename T::mapped_type;
  typename T::key_compare;
};

template <class T>
concept List = !requires { typename T::mapped_type; } && !requires {
  typename T::traits_type;
} && requires(T list, typename T::value_type item) { list.insert(list.end(), std::move(item)); };

template <class T>
concept Tuple = requires { std::tuple_size<T>::value; };

template <class T>
concept Path = requires { T::preferred_separator; };

}  // namespace detail

// A T that is written as some other type, and checked on its way back.
template <class T, class Wire>
class Via : public Form<T> {
 public:
  using To = Wire (*)(const T&);
  using From = Result<T> (*)(Wire);

  Via(To to, From from)
      : Form<T>(detail::via_codec({&detail::type_of<Wire>, reinterpret_cast<Function>(to),
                                   reinterpret_cast<Function>(from), call_to, call_from})) {}

 private:
  using Function = detail::Conversion::Function;

  static void call_to(Function to, const void* object, void* wire) {
    detail::as<Wire>(wire) = reinterpret_cast<To>(to)(detail::as<T>(object));
  }

  static Result<> call_from(Function from, void* wire, void* object) {
    detail::as<T>(object) =
        KIV_TRY(reinterpret_cast<From>(from)(std::move(detail::as<Wire>(wire))));
    return {};
  }
};

Form<bool> shape_of(For<bool>);
Form<double> shape_of(For<double>);
Form<std::string> shape_of(For<std::string>);
Form<Value> shape_of(For<Value>);
Form<Object> shape_of(For<Object>);

template <std::integral T>
Form<T> shape_of(For<T>) {
  return Form<T>(detail::integer_codec(sizeof(T), std::is_signed_v<T>));
}

template <detail::Path T>
Form<T> shape_of(For<T>) {
  static const Via<T, std::string> form{
      [](const T& path) { return path.string(); },
      [](std::string text) -> Result<T> { return T(std::move(text)); }};
  return form;
}

template <class T>
Form<std::optional<T>> shape_of(For<std::optional<T>>) {
  static const auto& codec =
      detail::optional_codec(detail::optional_access<T>, detail::codec_of<T>);
  return Form<std::optional<T>>(codec);
}

template <detail::List T>
Form<T> shape_of(For<T>) {
  using detail::as;
  using Element = typename T::value_type;
  static const auto& codec = detail::list_codec({
      .element = &detail::type_of<Element>,
      .empty = [](const void* list) { return as<T>(list).empty(); },
      .clear = [](void* list) { as<T>(list).clear(); },
      .each =
          [](const void* list, detail::Visitor& visitor) {
            for (const Element& element : as<T>(list)) visitor.visit(nullptr, &element);
          },
      .add =
          [](void* list, void*, void* element) {
            Element taken = std::exchange(as<Element>(element), Element());
            if constexpr (requires { as<T>(list).push_back(std::move(taken)); }) {
              as<T>(list).push_back(std::move(taken));
            } else {
              as<T>(list).insert(std::move(taken));
            }
          },
  });
  return Form<T>(codec);
}

template <detail::Map T>
Form<T> shape_of(For<T>) {
  using detail::as;
  using Key = typename T::key_type;
  using Element = typename T::mapped_type;
  static const auto& codec = detail::map_codec({
      .key = &detail::type_of<Key>,
      .element = &detail::type_of<Element>,
      .empty = [](const void* map) { return as<T>(map).empty(); },
      .clear = [](void* map) { as<T>(map).clear(); },
      .each =
          [](const void* map, detail::Visitor& visitor) {
            for (const auto& [key, element] : as<T>(map)) visitor.visit(&key, &element);
          },
      .add =
          [](void* map, void* key, void* element) {
            as<T>(map).insert_or_assign(std::exchange(as<Key>(key), Key()),
                                        std::exchange(as<Element>(element), Element()));
          },
  });
  return Form<T>(codec);
}

template <detail::Tuple T>
Form<T> shape_of(For<T>) {
  static const auto& codec = []() -> const detail::Codec& {
    const T sample{};
    const auto describe = [&]<class... Element>(const Element&... element) -> const detail::Codec& {
      const auto* start = reinterpret_cast<const char*>(&sample);
      return detail::tuple_codec(
          {{detail::codec_of<Element>, reinterpret_cast<const char*>(&element) - start}...});
    };
    return std::apply(describe, sample);
  }();
  return Form<T>(codec);
}

template <class T>
const detail::Codec& detail::codec_of() {
  return shape_of(For<T>{}).codec();
}

}  // namespace kiv::json
