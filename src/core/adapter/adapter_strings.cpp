/*
 * Finds, stores and checks an adapter's strings, which are addressed by dotted key paths. Reading
 * resolves the option onto its base manifest, finds the value, replaces a file pointer by the text
 * of its file, and then substitutes the adapter's static keys. Storing edits the `[strings]` table
 * of a local profile. Checking walks a table and requires the files that its pointers name to
 * exist; it shares the rules for pointer paths with reading.
 */
#include "core/adapter/adapter_strings.h"

#include <algorithm>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/this_process.h"
#include "base/text/split.h"
#include "base/toml/document.h"
#include "core/adapter/command_template.h"
#include "core/adapter/local_profiles.h"
#include "core/adapter/profiles.h"

namespace kiv::adapter {
namespace {

using toml::Table;
using toml::Value;

// Null when nothing is there.
const Value* string_at(const Table& strings, std::string_view key_path) {
  const Table* table = &strings;
  const Value* value = nullptr;
  for (const std::string_view segment : text::split(key_path, ".")) {
    if (!table) return nullptr;
    const auto entry = table->find(segment);
    if (entry == table->end()) return nullptr;
    value = &entry->second;
    // Null if the value is no table, which matters only when another segment follows: `a.b` finds
    // nothing where `a` is a string. The result points into `strings` and must not outlive it.
    table = value->as<Table>();
  }
  return value;
}

ManifestResult<> set_string_at(Table& strings, std::string_view key_path, Value value) {
  text::Pieces segments = text::split(key_path, ".");
  // Both checks come before the descent, because the descent creates tables. `a..b` is refused
  // here.
  if (std::ranges::any_of(segments, &std::string_view::empty)) {
    return manifest_invalid("invalid key path '{}': empty segment", key_path);
  }
  if (segments.size() > toml::max_key_segments) {
    return manifest_invalid("invalid key path '{}': nested too deeply", key_path);
  }
  const std::string leaf(segments.back());
  segments.pop_back();
  Table* table = &strings;
  for (const std::string_view segment : segments) {
    // A missing segment becomes an empty table, the default Value, while a value of another kind
    // is refused rather than replaced. Below a new table everything is new, so a refusal can only
    // come before the first creation and leaves `strings` as it was.
    table = (*table)[std::string(segment)].as<Table>();
    if (!table) {
      return manifest_invalid("key path '{}' traverses a non-table at '{}'", key_path, segment);
    }
  }
  (*table)[leaf].data = std::move(value.data);  // The key keeps its place in the file.
  return {};
}

// Null for an ordinary value.
const std::string* as_file_pointer(const Value& value) {
  // A pointer is a table whose single key `file` holds a string. With a second key, or with a
  // number in `file`, it is an ordinary table.
  const Value* const file = value.find("file");
  return file && value.as<Table>()->size() == 1 ? file->as<std::string>() : nullptr;
}

Result<Path> contained_string_file(const Path& dir, std::string_view pointer) {
  const Path path(pointer);
  // Iterating a path gives its components, so `a/../b` is refused but a file called `a..b` is not.
  if (path.empty() || path.is_absolute() || std::ranges::count(path, Path("..")) > 0) {
    return fail(
        "pointer '{}' must be a relative path inside the strings/ dir (no absolute paths, no `..` "
        "traversal)",
        pointer);
  }
  return dir / path;
}

Result<> check_pointers_below(const Table& table, const Path& dir) {
  for (const auto& [key, value] : table) {
    // Tested before the descent, since a pointer is itself a table and would otherwise be walked
    // as an ordinary one.
    if (const std::string* const pointer = as_file_pointer(value)) {
      const Path file = KIV_TRY(contained_string_file(dir, *pointer));
      if (!os::exists(file)) {
        return fail("pointer '{}' names a file that does not exist at {}", *pointer, file);
      }
    } else if (const auto* const inner = value.as<Table>()) {
      KIV_TRY(check_pointers_below(*inner, dir));
    }
  }
  return {};
}

Result<std::string> read_string_file(const Path& dir, std::string_view pointer) {
  const Path file = KIV_TRY(contained_string_file(dir, pointer));
  auto text = os::read_text_file(file);
  if (!text) return fail("cannot read string file {} ({})", file, text.error());
  return text;
}

// Whether the pointer that the option has at this path was set by a local profile.
bool is_local_pointer(const Home& home, const Manifest& base, std::string_view option,
                      std::string_view key_path) {
  const auto [adapter, profile] = split_option(option);
  // A profile that the manifest ships is not a local one, so the overlay is not consulted for it.
  if (!profile || base.profiles.contains(*profile)) return false;
  const auto overlay = load_local_overlay(home, adapter, *profile);
  if (!overlay) return false;
  // The overlay is a whole profile, with its strings one level down, hence the prefix; the merged
  // manifest's `strings` is that table already.
  const Value* const value = string_at(*overlay->as<Table>(), fmt::format("strings.{}", key_path));
  return value && as_file_pointer(*value);
}

// Reaches strings at any depth of arrays and tables. Keys and values of other types stay as they
// are.
void substitute(Value& value, const StaticKeys& keys) {
  if (auto* const text = value.as<std::string>()) {
    *text = subst_adapter_static(*text, keys);
  } else if (auto* const array = value.as<toml::Array>()) {
    for (Value& item : *array) substitute(item, keys);
  } else if (auto* const table = value.as<Table>()) {
    for (auto& [key, item] : *table) substitute(item, keys);
  }
}

}  // namespace

RegistryResult<std::optional<Value>> get_string(const Home& home, std::string_view option,
                                                std::string_view key_path) {
  const std::string_view adapter = split_option(option).adapter;
  // The bare adapter is resolved first, because `is_local_pointer` needs the profiles of the base
  // manifest, before the option is applied to it.
  const auto [record, base] = KIV_TRY(resolve_option(home, adapter));
  const Manifest merged = KIV_TRY(resolve_option_onto(base, home, option));
  const Value* const found = string_at(merged.strings, key_path);
  if (!found) return std::nullopt;

  Value value = *found;
  // Only the value asked for is followed. If the path names a larger table, the pointers inside it
  // are returned as tables.
  if (const std::string* const pointer = as_file_pointer(*found)) {
    // The directory depends on who set the pointer. A local profile that does not set this key
    // inherits the shipped pointer, which is relative to the shipped directory.
    const Path dir = is_local_pointer(home, base, option, key_path)
                         ? local_profiles_dir(home, adapter)
                         : shipped_strings_dir(home, record);
    auto text = read_string_file(dir, *pointer);
    if (!text) {
      // An unreadable file is reported and then treated like a string that is not there, so the
      // caller gets no error.
      os::report("STRINGS_FILE_SKIP: {}", text.error());
      return std::nullopt;
    }
    value.data = *std::move(text);
  }
  // Comes after the file was read, so that its text has its keys substituted like an inline
  // string.
  substitute(
      value,
      {.adapter_dir = record.source_dir, .adapter_name = record.name, .node = os::host_name()});
  return value;
}

RegistryResult<> set_local_string(const Home& home, std::string_view adapter,
                                  std::string_view profile, std::string_view key_path,
                                  std::string_view text) {
  return edit_local_profile(home, adapter, profile, [&](Table& overlay) -> RegistryResult<> {
    // `[]` adds an empty table if the profile has no strings yet, so null means that something
    // else stands under that key.
    auto* const strings = overlay["strings"].as<Table>();
    if (!strings) return corrupt_record(fmt::format("profiles/{}: [strings] not a table", profile));
    return in_registry(set_string_at(*strings, key_path, Value{std::string(text)}));
  });
}

// Stops at the first bad pointer, and gives each failure of the walk the same error kind.
RegistryResult<> check_string_pointers(const Table& strings, const Path& dir) {
  const Result<> checked = check_pointers_below(strings, dir);
  if (checked) return {};
  return fail(RegistryErrorKind::invalid_strings_pointer, "invalid [strings] file pointer: {}",
              checked.error());
}

Path shipped_strings_dir(const Home& home, const AdapterRecord& record) {
  // A record in pointer mode uses its source directory directly; for others the strings lie in the
  // directory of that name under the adapters directory.
  const bool in_place = record.mode == RecordMode::pointer;
  return (in_place ? Path(record.source_dir) : home.adapters_dir() / record.name) / "strings";
}

}  // namespace kiv::adapter
