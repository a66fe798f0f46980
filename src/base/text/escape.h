// Text made safe for another reader: a shell, or a URL. In each, ASCII letters and digits and the
// characters of `plain` stand for themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/text/result.h"

namespace kiv::text {

// One word to a POSIX shell: as it is when it is all plain, else in single quotes.
std::string shell_quote(std::string_view word, std::string_view plain = "-_./:@=+,");

// Every other byte becomes %XX, in upper case.
std::string percent_encode(std::string_view text, std::string_view plain = "-._~");

// The bytes, which need not be UTF-8; "+" is not a space. Fails with unexpected_eof, "truncated
// escape", or invalid_data, "bad escape".
Result<std::string> percent_decode(std::string_view text);

}  // namespace kiv::text
