// Why an operation on registered adapters, their profiles or their strings failed.
#pragma once

#include <string_view>
#include <utility>

#include "base/text/recast.h"
#include "base/text/result.h"
#include "core/adapter/manifest_error.h"

namespace kiv::adapter {

enum class RegistryErrorKind {
  io_failure,
  manifest_invalid,
  not_registered,
  corrupt_record,
  invalid_profile_name,
  shadows_shipped,
  local_profile_not_found,
  shipped_profile,
  invalid_strings_pointer,
  pointer_manifest_missing,
  pointer_manifest_misnamed,
  core_too_old,
  no_host_binaries,
};

using RegistryError = ErrorOf<RegistryErrorKind>;

template <class T = void>
using RegistryResult = Result<T, RegistryError>;

// Each is returned as it is: `return not_registered(name);`
std::unexpected<RegistryError> registry_failure(const Error& cause);
std::unexpected<RegistryError> registry_failure(const ManifestError& cause);
std::unexpected<RegistryError> not_registered(std::string_view adapter);
std::unexpected<RegistryError> corrupt_record(std::string_view detail);

// A file's or a manifest's outcome as the registry's: `KIV_TRY(in_registry(os::read_file(path)))`.
template <class T, class E>
RegistryResult<T> in_registry(Result<T, E> outcome) {
  return recast(std::move(outcome), [](const E& error) { return registry_failure(error); });
}

}  // namespace kiv::adapter
