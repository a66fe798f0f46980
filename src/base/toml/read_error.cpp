/*
 * Renders a read error either as an excerpt with carets under the fault or as a message with the
 * path of keys.
 */
#include "base/toml/read_error.h"

#include <algorithm>

#include "base/text/split.h"
#include "base/text/utf8.h"

namespace kiv::toml {

Error TomlReadError::with_excerpt(std::string_view document) const {
  const std::string_view before = document.substr(0, span.begin);
  // Without an earlier line break, npos + 1 wraps to 0, the start of the document.
  const std::size_t line_start = before.rfind('\n') + 1;
  const std::string_view line = text::first_line(document.substr(line_start));
  const std::string number = std::to_string(std::ranges::count(before, '\n') + 1);
  const std::size_t skipped = text::count_scalars(before.substr(line_start));

  // For `name = true` with the fault at `true`, 11 - 7 leaves room for 4 carets. The inner min
  // keeps the unsigned difference from wrapping.
  const std::size_t room = line.size() - std::min(skipped, line.size());
  // An empty span still gets one caret.
  const std::size_t carets = std::max<std::size_t>(1, std::min(span.end - span.begin, room));
  const std::string gutter(number.size(), ' ');
  return {ErrorKind::invalid_data,
          fmt::format("TOML parse error at line {0}, column {1}\n"
                      "{2} |\n"
                      "{0} | {3}\n"
                      "{2} | {4}{5}\n"
                      "{6}\n",
                      number, skipped + 1, gutter, line, std::string(skipped, ' '),
                      std::string(carets, '^'), message)};
}

Error TomlReadError::with_key_path() const {
  Error error{ErrorKind::invalid_data, message + '\n'};
  if (!key_path.empty()) error.text += fmt::format("in `{}`\n", text::join(key_path, "."));
  return error;
}

}  // namespace kiv::toml
