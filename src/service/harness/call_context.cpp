/*
 * Works out the manifest and directory that a call runs under from an adapter option, a manifest
 * file, both or neither. A given file is used in place of the registry, and any trouble with it is
 * an error. With both, the option must name the file's adapter, and its profile is merged onto the
 * manifest.
 */
#include "service/harness/call_context.h"

#include <utility>

#include "base/os/file.h"
#include "core/adapter/profiles.h"

namespace kiv::harness {
namespace {

Result<adapter::Manifest> load_manifest(const Path& file) {
  const auto text = os::read_text_file(file);
  if (!text) return fail("MANIFEST_READ:{}: {}", file, text.error());
  auto manifest = adapter::Manifest::from_toml_str(*text);
  if (!manifest) return fail("MANIFEST_INVALID:{}", manifest.error());
  return *std::move(manifest);
}

Result<adapter::Manifest> with_profile(const Home& home, adapter::Manifest manifest,
                                       std::string_view option) {
  // Compares the name without its profile, so "demo:fast" fits a manifest that declares "demo". It
  // has to come before the manifest is moved away below.
  if (adapter::split_option(option).adapter != manifest.adapter.name) {
    return fail("ADAPTER_MISMATCH: --adapter {} but manifest declares {}", option,
                manifest.adapter.name);
  }
  auto merged = adapter::resolve_option_onto(std::move(manifest), home, option);
  if (!merged) return fail("PROFILE_UNRESOLVED: --adapter {}: {}", option, merged.error());
  return *std::move(merged);
}

}  // namespace

Result<CallContext> resolve_call_context(const Home& home, std::optional<std::string> option,
                                         const std::optional<Path>& manifest_file) {
  // The option is moved from here, so the code below must read context.adapter.
  CallContext context{.adapter = std::move(option)};
  if (manifest_file) {
    auto manifest = KIV_TRY(load_manifest(*manifest_file));
    if (context.adapter)
      manifest = KIV_TRY(with_profile(home, std::move(manifest), *context.adapter));
    context.manifest = std::move(manifest);
    context.adapter_dir = manifest_file->parent_path();
  } else if (context.adapter) {
    // A failed lookup is dropped on purpose of the contract: the context keeps the option as
    // passed, and the caller sees an empty manifest.
    if (auto found = adapter::resolve_option(home, *context.adapter)) {
      context.manifest = std::move(found->manifest);
      context.adapter_dir = found->record.source_dir;
    }
  }
  return context;
}

}  // namespace kiv::harness
