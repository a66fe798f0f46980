// Private to this module: what each kind of member accepts, and the words in which it refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/toml/read_error.h"
#include "base/toml/value.h"

namespace kiv::toml::detail {

enum class Origin { text, value };

struct Reading {
  Origin origin;
  std::string_view integer_name;  // What errors call the integer type, if not u32 or u64.
};

std::unexpected<TomlReadError> refuse(const Value& value, std::string message);
std::unexpected<TomlReadError> refuse_kind(const Value& value, Reading how,
                                           std::string_view expected);

ReadResult<> read_leaf(const Value& value, Reading how, std::string& out);
ReadResult<> read_leaf(const Value& value, Reading how, bool& out);
ReadResult<> read_leaf(const Value& value, Reading how, std::uint32_t& out);
ReadResult<> read_leaf(const Value& value, Reading how, std::uint64_t& out);
ReadResult<> read_leaf(const Value& value, Reading how, Value& out);

// The index of the name, which is given as `"boot"` or as `{ boot = {} }`.
ReadResult<std::size_t> read_name(const Value& value, Reading how,
                                  std::span<const std::string_view> names);

using EntryReader = std::function<ReadResult<>(const std::string& key, const Value& value)>;

// Visits a table up to its first fault, whose key path gains the key.
ReadResult<> read_entries(const Value& value, Reading how, std::string_view expected,
                          const EntryReader& read_entry);

}  // namespace kiv::toml::detail
