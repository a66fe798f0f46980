#include "base/json/tree.h"

#include <algorithm>
#include <map>
#include <set>

namespace kiv::json::detail {
namespace {

// Most objects are small and repeat nothing, which is seen without allocating.
bool may_repeat(const Object& object) {
  if (object.size() > 32) return true;
  return std::ranges::any_of(
      object, [&](const Member& member) { return object.find(member.name) != &member.value; });
}

Object merged(Object& object) {
  Object result;
  std::map<std::string_view, std::size_t> places;
  for (auto& [name, value] : object) {
    const auto [place, is_new] = places.try_emplace(name, result.size());
    if (is_new) result.append(name, {});
    result.begin()[place->second].value = std::move(value);
  }
  return result;
}

}  // namespace

Value& TreeBuilder::add(Value value) {
  if (open_.empty()) return root_ = std::move(value);
  if (Array* items = open_.back()->if_array()) return items->emplace_back(std::move(value));
  return open_.back()->if_object()->append(std::move(name_), std::move(value));
}

void merge_repeats(Value& value) {
  if (Array* items = value.if_array()) {
    for (Value& item : *items) merge_repeats(item);
  } else if (Object* object = value.if_object()) {
    if (may_repeat(*object)) *object = merged(*object);
    for (Member& member : *object) merge_repeats(member.value);
  }
}

const Member* first_repeat(const Value& value) {
  if (const Array* items = value.if_array()) {
    for (const Value& item : *items) {
      if (const Member* repeat = first_repeat(item)) return repeat;
    }
  } else if (const Object* object = value.if_object()) {
    const bool repeats = may_repeat(*object);
    std::set<std::string_view> names;
    for (const Member& member : *object) {
      if (repeats && !names.insert(member.name).second) return &member;
      if (const Member* repeat = first_repeat(member.value)) return repeat;
    }
  }
  return nullptr;
}

}  // namespace kiv::json::detail
