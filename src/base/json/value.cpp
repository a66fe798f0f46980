#include "base/json/value.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/json/json.h"

namespace kiv::json {
namespace {

const Value& or_null(const Value* value) {
  static const Value* const null = new Value;
  return value ? *value : *null;
}

template <class T>
std::optional<T> copy_of(const T* content) {
  return content ? std::optional(*content) : std::nullopt;
}

}  // namespace

Object::Object() = default;

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const auto& [name, value] : members) set(name, value);
}

Value& Object::set(std::string_view name, Value value) {
  if (Value* present = find(name)) return *present = std::move(value);
  return append(std::string(name), std::move(value));
}

Value& Object::append(std::string name, Value value) {
  return members_.emplace_back(std::move(name), std::move(value)).value;
}

void Object::reserve(std::size_t members) { members_.reserve(members); }

bool Object::erase(std::string_view name) {
  const auto found = std::ranges::find(members_, name, &Member::name);
  if (found == members_.end()) return false;
  members_.erase(found);
  return true;
}

const Value* Object::find(std::string_view name) const {
  const auto found = std::ranges::find(members_, name, &Member::name);
  return found == members_.end() ? nullptr : &found->value;
}

Value* Object::find(std::string_view name) {
  return const_cast<Value*>(std::as_const(*this).find(name));
}

bool Object::empty() const { return members_.empty(); }
std::size_t Object::size() const { return members_.size(); }
const Member* Object::begin() const { return members_.data(); }
const Member* Object::end() const { return begin() + size(); }
Member* Object::begin() { return members_.data(); }
Member* Object::end() { return begin() + size(); }

bool Object::operator==(const Object& other) const {
  return size() == other.size() && std::ranges::all_of(members_, [&](const Member& member) {
           const Value* theirs = other.find(member.name);
           return theirs && *theirs == member.value;
         });
}

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(double number) : content_(number) {}
Value::Value(const char* text) : content_(std::string(text)) {}
Value::Value(std::string_view text) : content_(std::string(text)) {}
Value::Value(std::string text) : content_(std::move(text)) {}
Value::Value(Array items) : content_(std::move(items)) {}
Value::Value(Object members) : content_(std::move(members)) {}
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value::~Value() = default;

// Both assignments take hold of the source first, for it may be a part of this value.
Value& Value::operator=(const Value& other) { return *this = Value(other); }

Value& Value::operator=(Value&& other) noexcept {
  auto content = std::move(other.content_);
  content_ = std::move(content);
  return *this;
}

void Value::set_bool(bool flag) { content_ = flag; }
void Value::set_unsigned(std::uint64_t number) { content_ = number; }

void Value::set_signed(std::int64_t number) {
  if (number >= 0) return set_unsigned(static_cast<std::uint64_t>(number));
  content_ = number;
}

bool Value::is_null() const { return std::holds_alternative<std::nullptr_t>(content_); }
std::optional<bool> Value::as_bool() const { return copy_of(std::get_if<bool>(&content_)); }

std::optional<std::uint64_t> Value::as_u64() const {
  return copy_of(std::get_if<std::uint64_t>(&content_));
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto number = as_u64(); number && std::in_range<std::int64_t>(*number)) {
    return static_cast<std::int64_t>(*number);
  }
  return copy_of(std::get_if<std::int64_t>(&content_));
}

std::optional<double> Value::as_double() const {
  if (const auto number = as_u64()) return static_cast<double>(*number);
  if (const auto number = as_i64()) return static_cast<double>(*number);
  return copy_of(std::get_if<double>(&content_));
}

std::optional<std::string_view> Value::as_string() const {
  if (const auto* text = std::get_if<std::string>(&content_)) return *text;
  return std::nullopt;
}

std::string* Value::if_string() { return std::get_if<std::string>(&content_); }
const Array* Value::if_array() const { return std::get_if<Array>(&content_); }
Array* Value::if_array() { return std::get_if<Array>(&content_); }
const Object* Value::if_object() const { return std::get_if<Object>(&content_); }
Object* Value::if_object() { return std::get_if<Object>(&content_); }

std::span<const Value> Value::items() const {
  if (const Array* array = if_array()) return *array;
  return {};
}

std::span<const Member> Value::members() const {
  if (const Object* object = if_object()) return {object->begin(), object->end()};
  return {};
}

const Value& Value::operator[](std::string_view name) const { return or_null(find(name)); }

const Value* Value::find(std::string_view name) const {
  const Object* object = if_object();
  return object ? object->find(name) : nullptr;
}

bool Value::operator==(const Value& other) const { return content_ == other.content_; }

std::ostream& operator<<(std::ostream& out, const Value& value) { return out << write(value); }

}  // namespace kiv::json
