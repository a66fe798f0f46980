// Why a document could not be read, and the two ways of telling where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text/result.h"
#include "base/toml/value.h"

namespace kiv::toml {

struct TomlReadError {
  std::string message;
  Span span;
  std::vector<std::string> key_path;  // Outermost first.

  // Both are of kind invalid_data, and end every line with a line feed.

  // TOML parse error at line 2, column 8
  //   |
  // 2 | name = true
  //   |        ^^^^
  // invalid type: boolean `true`, expected a string
  Error with_excerpt(std::string_view document) const;

  // invalid type: boolean `true`, expected a string
  // in `adapter.name`
  Error with_key_path() const;
};

template <class T = void>
using ReadResult = Result<T, TomlReadError>;

}  // namespace kiv::toml
