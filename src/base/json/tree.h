// Inside the module: builds a Value, piece by piece or from text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text/result.h"

namespace kiv::json::detail {

// Keeps every member that it is given, repeated names included.
class TreeBuilder final : public Writer {
 public:
  void value(const Value& value) override { add(value); }
  void string(std::string_view text) override { add(text); }
  void plain_string(std::string text) override { add(std::move(text)); }
  void begin_array() override { open_.push_back(&add(Array())); }
  void end_array() override { open_.pop_back(); }
  void begin_object() override { open_.push_back(&add(object_with_room())); }
  void name(std::string_view name) override { name_ = name; }
  void end_object() override { open_.pop_back(); }

  Value& add(Value value);
  Value take() { return std::move(root_); }

 private:
  // Most objects have a few members: one that grew from none would be moved four times on the way.
  static Object object_with_room() {
    Object object;
    object.reserve(8);
    return object;
  }

  Value root_;
  std::vector<Value*> open_;  // Only the innermost grows, so none of them moves.
  std::string name_;
};

// The tree of a text, with repeated names still in it.
Result<Value> parse_tree(std::string_view text);

// At every depth, leaves the last value of a repeated name at the place of the first.
void merge_repeats(Value& value);

// The first member, in document order, whose name its object already holds; null when none is.
const Member* first_repeat(const Value& value);

}  // namespace kiv::json::detail
