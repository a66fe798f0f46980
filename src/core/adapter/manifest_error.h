// Why a manifest, or a profile laid over one, was refused.
#pragma once

#include <string_view>

#include "base/text/result.h"

namespace kiv::adapter {

enum class ManifestErrorKind { parse, validation, unknown_profile };

using ManifestError = ErrorOf<ManifestErrorKind>;

template <class T = void>
using ManifestResult = Result<T, ManifestError>;

// Each is returned as it is: `return manifest_invalid("[env.{}] needs a value", name);`

inline std::unexpected<ManifestError> manifest_unparsable(const Error& toml_error) {
  return fail(ManifestErrorKind::parse, "manifest parse error: {}", toml_error);
}

template <class... Args>
std::unexpected<ManifestError> manifest_invalid(fmt::format_string<Args...> text, Args&&... args) {
  return fail(ManifestErrorKind::validation, "manifest invalid: {}",
              fmt::format(text, std::forward<Args>(args)...));
}

inline std::unexpected<ManifestError> unknown_profile(std::string_view name) {
  return fail(ManifestErrorKind::unknown_profile, "unknown adapter profile '{}'", name);
}

}  // namespace kiv::adapter
