/*
 * Builds a small shell script that hands one endpoint's id to kiv go, and puts it in a project
 * folder. The id and the base are checked first, because both become part of the path; then
 * whatever occupies that path is judged, and only then is the file written and made executable.
 * The marker line inside the script lets a later call recognise it and replace it.
 */
#include "app/picker/shortcut.h"

#include <algorithm>
#include <tuple>

#include "base/os/file.h"
#include "base/text/escape.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/adapter/profiles.h"

namespace kiv::picker {
namespace {

// Neither marker contains the other, since v2 stands before the dash, so a match tells which form
// a file has.
constexpr std::string_view marker =
    "kiv-generated endpoint shortcut v2 — safe to regenerate (do not remove this line)";
constexpr std::string_view older_marker =
    "kiv-generated endpoint shortcut — safe to regenerate (do not remove this line)";
constexpr std::size_t marked_within_lines = 3;

std::string script(std::string_view name, std::string_view id) {
  return fmt::format(
      "#!/bin/sh\n"
      "# {0}\n"
      "# {1}: take me to the `{2}` endpoint, whatever state it is in.\n"
      "#   invoke from the project dir as:  ./{1}\n"
      "exec kiv go {3} \"$@\"\n",
      marker, name, id, text::shell_quote(id, "-.:_"));
}

// What writing there would be.
ShortcutWrite judge(const Path& path) {
  // A dangling link counts as present, so it ends in a refusal and nothing is created at its
  // target.
  if (!os::link_info(path)) return ShortcutWrite::written;
  const std::string content = os::is_file(path) ? os::read_text_file(path).value_or("") : "";
  text::Pieces head = text::lines(content);
  // Pads a shorter file with empty lines as well as cutting a longer one.
  head.resize(marked_within_lines);
  const bool ours = std::ranges::any_of(head, [](std::string_view line) {
    return line.contains(marker) || line.contains(older_marker);
  });
  if (!ours) return ShortcutWrite::refused;
  return content.contains(marker) ? ShortcutWrite::updated : ShortcutWrite::regenerated;
}

}  // namespace

std::string shortcut_basename(const Home& home, std::string_view adapter_option) {
  const auto found = adapter::resolve_option(home, adapter_option);
  const std::string base = found ? found->manifest.adapter.shortcut_basename.value_or("") : "";
  return text::is_blank(base) ? std::string(default_shortcut_base) : base;
}

std::string shortcut_name(std::string_view base, std::string_view id) {
  return fmt::format("{}-{}", base, id);
}

Result<ShortcutWrite> write_shortcut(const Path& dir, std::string_view base, std::string_view id) {
  KIV_TRY(protocol::validate_endpoint_id(id));
  if (base.contains('/') || text::escape_controls(base) != base) {
    return fail("the adapter's shortcut_basename {} is not a plain file name", text::quote(base));
  }
  const std::string name = shortcut_name(base, id);
  const Path path = dir / name;
  const ShortcutWrite write = judge(path);
  if (write == ShortcutWrite::refused) return write;

  KIV_TRY(os::write_file(path, script(name, id)));
  // Only adds bits: 0664 becomes 0775. A failure here is ignored, and the script still counts as
  // written.
  if (const auto file = os::file_info(path)) std::ignore = os::set_mode(path, file->mode | 0755);
  return write;
}

}  // namespace kiv::picker
