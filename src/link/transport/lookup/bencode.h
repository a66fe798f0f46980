// The encoding of the wide-area lookup's messages: integers, byte strings, lists and dictionaries
// whose keys are byte strings in sorted order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::transport::bencode {

struct Value;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::int64_t, std::string, List, Dict> data;

  const std::string* string() const { return std::get_if<std::string>(&data); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&data); }
  const Dict* dict() const { return std::get_if<Dict>(&data); }
  // The member's value, or null when this is no dictionary or lacks the key.
  const Value* find(std::string_view key) const;
  const std::string* string_at(std::string_view key) const;
};

std::string encode(const Value& value);
void append(std::string& out, const Value& value);
// Of the whole text; none if anything is amiss, trailing bytes included, or it nests too deep.
std::optional<Value> decode(std::string_view text);

}  // namespace kiv::transport::bencode
