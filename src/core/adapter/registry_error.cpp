#include "core/adapter/registry_error.h"

namespace kiv::adapter {

std::unexpected<RegistryError> registry_failure(const Error& cause) {
  return fail(RegistryErrorKind::io_failure, "io: {}", cause);
}

// The manifest's own text says already whether it did not parse or broke a rule.
std::unexpected<RegistryError> registry_failure(const ManifestError& cause) {
  return fail(RegistryErrorKind::manifest_invalid, "{}", cause);
}

std::unexpected<RegistryError> not_registered(std::string_view adapter) {
  return fail(RegistryErrorKind::not_registered, "adapter not registered: {}", adapter);
}

std::unexpected<RegistryError> corrupt_record(std::string_view detail) {
  return fail(RegistryErrorKind::corrupt_record, "corrupt adapter record: {}", detail);
}

}  // namespace kiv::adapter
