/*
 * Forms the path of an adapter's web root, checks one that exists, or creates it. The three public
 * functions share the name check in adapter_web_dir_in(). A redirect is found by comparing the
 * canonical path of what is on disk with a canonical base to which the plain names were added.
 */
#include "core/home/web_root.h"

#include "base/os/file.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::home {
namespace {

// Without separators, "." and "..", the name can neither add a level nor climb out of one: "a.b"
// passes, "a/b" and ".." do not.
bool is_safe_segment(std::string_view name) {
  for (const char32_t c : text::Scalars(name)) {
    if (text::is_control(c) || text::is_whitespace(c) || c == '/' || c == ':' || c == '\\') {
      return false;
    }
  }
  return !name.empty() && name != "." && name != "..";
}

Result<Path> checked_web_directory(const Path& candidate, const Path& expected) {
  const Path real = KIV_TRY(os::canonical(candidate));
  const auto info = KIV_TRY(os::file_info(real));
  // If demo were a link to /srv/x, real would be /srv/x/web and differ from the expected path
  // ending in demo/web.
  if (info.type == os::FileType::directory && real == expected) return real;
  return fail(ErrorKind::invalid_input,
              "adapter web root is redirected outside its core-owned path: {}", candidate);
}

}  // namespace

Result<Path> adapter_web_dir_in(const Path& adapters_dir, std::string_view adapter) {
  if (!is_safe_segment(adapter)) {
    return fail(ErrorKind::invalid_input, "adapter name must be a single safe path segment");
  }
  return adapters_dir / adapter / "web";
}

Result<Path> validate_adapter_web_dir_in(const Path& adapters_dir, std::string_view adapter) {
  const Path candidate = KIV_TRY(adapter_web_dir_in(adapters_dir, adapter));
  const Path real_adapters = KIV_TRY(os::canonical(adapters_dir));
  return checked_web_directory(candidate, real_adapters / adapter / "web");
}

Result<Path> create_adapter_web_dir_at(const Path& adapters_dir, std::string_view adapter) {
  // Called for its check of the name alone, before anything is created.
  KIV_TRY(adapter_web_dir_in(adapters_dir, adapter));
  if (adapters_dir.empty()) return fail(ErrorKind::invalid_input, "adapters directory is empty");
  Path adapters = KIV_TRY(os::absolute(adapters_dir));
  // A trailing slash leaves an empty filename: /x/adapters/ becomes /x/adapters. The root
  // directory still has none and is refused below.
  if (!adapters.has_filename()) adapters = adapters.parent_path();
  if (!adapters.has_filename()) {
    return fail(ErrorKind::invalid_input, "adapters directory needs a parent");
  }

  Path actual = adapters.parent_path();
  KIV_TRY(os::create_directories(actual));
  // Links above the adapters directory are resolved here and so allowed; from that directory down,
  // each level must be real.
  Path expected = KIV_TRY(os::canonical(actual));
  for (const Path& level : {adapters.filename(), Path(adapter), Path("web")}) {
    actual /= level;
    expected /= level;
    const auto created = os::create_directory(actual);
    // Something that already exists may still be a link or a file, which the check below finds
    // before the next level is created.
    if (!created && created.error().kind != ErrorKind::already_exists) return fail(created.error());
    KIV_TRY(checked_web_directory(actual, expected));
  }
  return actual;
}

}  // namespace kiv::home
