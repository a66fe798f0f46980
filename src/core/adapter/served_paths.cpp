/*
 * Checks the two web settings of an adapter and turns the documentation setting into a real
 * directory. The text check refuses what can be seen in the string, and the resolver runs it
 * first, then follows links and tests where the result lands. Both steps are needed, since a plain
 * name may still be a link that leads elsewhere.
 */
#include "core/adapter/served_paths.h"

#include <algorithm>

#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/protocol/web_names.h"

namespace kiv::adapter {

Result<> validate_web_short_path(std::string_view name) {
  if (protocol::is_valid_served_name(name) && !protocol::is_reserved_web_facet(name)) return {};
  return fail(ErrorKind::invalid_input,
              "adapter.web_short_path must be a safe, non-reserved served name");
}

Result<> validate_docs_dir(std::string_view adapter_name, std::string_view docs_dir) {
  const auto refuse = [&](std::string_view reason) {
    return fail(ErrorKind::invalid_input, "MANIFEST_DOCS_DIR_OUTSIDE:{}: adapter.docs_dir {}",
                adapter_name, reason);
  };
  if (text::is_blank(docs_dir)) return refuse("must name a directory");
  if (docs_dir.starts_with('/')) return refuse("is adapter-relative and must not be absolute");
  // Only a whole component counts: "a/..b" passes, while "a/../b" is refused although it would
  // stay inside.
  for (const std::string_view component : text::split(docs_dir, "/")) {
    if (component != "..") continue;
    return refuse(
        "must not contain a parent-directory component (it leaves the adapter directory)");
  }
  return {};
}

bool lies_strictly_inside(const Path& path, const Path& dir) {
  // Compares whole components, so /x/ab is not taken to lie inside /x/a, as a comparison of
  // characters would have it.
  const auto [inner, outer] = std::ranges::mismatch(path, dir);
  return outer == dir.end() && inner != path.end();
}

Result<Path> resolve_adapter_docs_dir(const Path& adapter_dir, std::string_view adapter_name,
                                      std::string_view docs_dir) {
  KIV_TRY(validate_docs_dir(adapter_name, docs_dir));
  const Path base = KIV_TRY(os::canonical(adapter_dir));
  const Path candidate = KIV_TRY(os::canonical(base / docs_dir));
  // "." passes the text check and is caught here, as it resolves to `base`. The order matters:
  // file_info is asked only about a path already found to be inside.
  if (lies_strictly_inside(candidate, base) &&
      KIV_TRY(os::file_info(candidate)).type == os::FileType::directory) {
    return candidate;
  }
  return fail(ErrorKind::invalid_input,
              "MANIFEST_DOCS_DIR_OUTSIDE:{}: {} is not a directory inside the adapter directory",
              adapter_name, candidate);
}

}  // namespace kiv::adapter
