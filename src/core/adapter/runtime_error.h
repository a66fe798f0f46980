// Why an adapter's command could not be built, started or finished.
#pragma once

#include <chrono>
#include <string_view>

#include "base/text/result.h"

namespace kiv::adapter {

enum class RuntimeErrorKind {
  missing_key,
  empty_command,
  missing_role,
  program_missing,  // No program of that name could be found.
  spawn_failed,
  timed_out,
};

using RuntimeError = ErrorOf<RuntimeErrorKind>;

template <class T = void>
using RuntimeResult = Result<T, RuntimeError>;

// Each is returned as it is: `return missing_role(name);`
std::unexpected<RuntimeError> missing_key(std::string_view key, std::string_view command);
std::unexpected<RuntimeError> empty_command();
std::unexpected<RuntimeError> missing_role(std::string_view role);
std::unexpected<RuntimeError> spawn_failed(const Error& cause);
std::unexpected<RuntimeError> timed_out(std::string_view label, std::chrono::nanoseconds budget);

}  // namespace kiv::adapter
