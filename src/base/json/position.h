// Inside the module: says where in a text a fault lies.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json/value.h"
#include "base/text/result.h"

namespace kiv::json::detail {

// The error "<what> at line L column C", for the last of the first `read` bytes of the text.
Error error_at(std::string_view what, std::string_view text, std::size_t read);

// How many bytes of the text reach to the end of `part`, a value within the text's `tree`. Values
// carry no positions, so that only a failed read pays for one.
std::size_t end_of(const Value& part, const Value& tree, std::string_view text);

}  // namespace kiv::json::detail
