// An adapter's manifest, as a user or a download writes it.
#include "core/adapter/manifest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = adapter::Manifest::from_toml_str(text);
  if (!manifest) return 0;
  (void)manifest->validate();
  (void)manifest->validate_role_templates();
  return 0;
}
