// Between the text of a TOML 1.0 document and its tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/result.h"
#include "base/toml/value.h"

namespace kiv::toml {

// Trees are walked by recursion, so a key with more segments than this is refused.
inline constexpr std::size_t max_key_segments = 64;

// The root, which is always a table. An error quotes the faulty line.
Result<Value> parse(std::string_view document);

// One `key = value` a line, tables as sections, keys in their written order. The comments and the
// layout of a parsed document are not kept.
std::string format(const Table& root);

}  // namespace kiv::toml
