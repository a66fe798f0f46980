// Any JSON value, for documents that have no record of their own.
//
//   json::Object report{{"id", id}, {"pid", maybe_pid}, {"tags", json::Array{"a", 2}}};
//   report.set("online", true);
//   const std::optional<std::uint64_t> pid = value["process"]["pid"].as_u64();
//
// Looking never fails: a missing member is null, and a value of another type gives none.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Members in the order they were added. Finding one is a linear search.
class Object {
 public:
  Object();
  Object(std::initializer_list<Member> members);

  // Replaces the member's value where it stands, or adds the member at the end.
  Value& set(std::string_view name, Value value);
  // Adds a member whose name the caller knows to be new.
  Value& append(std::string name, Value value);
  bool erase(std::string_view name);
  // Room for this many members in all.
  void reserve(std::size_t members);

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  bool empty() const;
  std::size_t size() const;
  const Member* begin() const;
  const Member* end() const;
  Member* begin();
  Member* end();

  // The order of the members does not count.
  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value();
  Value(std::nullptr_t);
  Value(double number);
  Value(const char* text);
  Value(std::string_view text);
  Value(std::string text);
  Value(Array items);
  Value(Object members);

  template <std::integral T>
  Value(T number) : Value() {
    if constexpr (std::same_as<T, bool>) {
      set_bool(number);
    } else if constexpr (std::is_signed_v<T>) {
      set_signed(number);
    } else {
      set_unsigned(number);
    }
  }

  // None becomes null.
  template <std::convertible_to<Value> T>
  Value(const std::optional<T>& maybe) : Value(maybe ? Value(*maybe) : Value()) {}

  template <class T>
    requires(!std::same_as<T, Value> && std::convertible_to<T, Value>)
  Value(const std::vector<T>& items) : Value(Array(items.begin(), items.end())) {}

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  bool is_null() const;
  std::optional<bool> as_bool() const;
  // Integers that fit, and nothing else: 1.0 and "7" give none.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number.
  std::optional<double> as_double() const;
  std::optional<std::string_view> as_string() const;

  // The content itself, or null when the value is of another type.
  std::string* if_string();
  const Array* if_array() const;
  Array* if_array();
  const Object* if_object() const;
  Object* if_object();

  // For loops: empty when the value is of another type.
  std::span<const Value> items() const;
  std::span<const Member> members() const;

  // Null when the value is no object or has no such member; `find` tells that from a null member.
  const Value& operator[](std::string_view name) const;
  const Value* find(std::string_view name) const;

  bool operator==(const Value& other) const;

 private:
  void set_bool(bool flag);
  void set_signed(std::int64_t number);
  void set_unsigned(std::uint64_t number);

  // An integer is held as signed only when it is negative.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      content_;
};

struct Member {
  std::string name;
  Value value;
};

// Prints the compact text.
std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace kiv::json
