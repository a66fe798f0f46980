/*
 * Reads and changes the process's environment. The readers build on one another: env copies the
 * bytes, env_nonempty drops the empty value, and env_text and env_unsigned then check what is
 * left, so a malformed value looks the same to the caller as an unset one.
 */
#include "base/os/environment.h"

#include <unistd.h>

#include <cstdlib>

#include "base/text/number.h"
#include "base/text/utf8.h"

namespace kiv::os {

std::optional<std::string> env(std::string_view name) {
  // The copy supplies the terminating NUL, which a string_view need not have.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return value;
}

std::optional<std::string> env_nonempty(std::string_view name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_nonempty(name);
  return value && text::is_valid_utf8(*value) ? value : std::nullopt;
}

std::optional<std::uint64_t> env_unsigned(std::string_view name) {
  // Most are unset, which is no number, and needs no error told.
  const auto value = env_nonempty(name);
  if (!value) return std::nullopt;
  const auto number = text::parse_unsigned(*value);
  return number ? std::optional(*number) : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> env_starting_with(std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const auto equals = variable.find('=');
    if (equals == std::string_view::npos || !variable.starts_with(prefix)) continue;
    // Split at the first equals sign, since a value may hold more: `A=b=c` gives `A` and `b=c`.
    found.emplace_back(variable.substr(0, equals), variable.substr(equals + 1));
  }
  return found;
}

// The final 1 makes setenv replace a value that is already there.
void set_env(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

}  // namespace kiv::os
