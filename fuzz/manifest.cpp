// An adapter's manifest, as a user or a download writes it. Any TOML document that reads is
// written again, and that reads back to what writes the same text; a manifest that loads is
// written as a value that reads back to the same manifest.
#include "core/adapter/manifest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/toml/toml.h"
#include "check.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = toml::parse(text);
  if (!document) return 0;
  const std::string written = toml::format(std::get<toml::Table>(document->data));
  const auto again = toml::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(toml::format(std::get<toml::Table>(again->data)) == written);

  const auto manifest = adapter::Manifest::from_toml_str(text);
  if (!manifest) return 0;
  std::ignore = manifest->validate_templates();
  const auto read_back = adapter::Manifest::from_value(manifest->to_value());
  FUZZ_CHECK(read_back.has_value() && *read_back == *manifest);
  return 0;
}
