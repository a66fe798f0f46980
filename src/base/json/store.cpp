/*
 * Loads, saves and locks the file of a Store on behalf of the templates in the header, which pass
 * a codec or finished text so that this code need not know the record's type. Failures pass
 * through `naming` and then `in_context`, which add the path and the store's context to the error.
 */
#include "base/json/store.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"

namespace kiv::json {
namespace {

Result<bool> load_strictly(const Path& path, const detail::Codec& codec, void* record) {
  const auto text = KIV_TRY(os::read_file_if_present(path));
  // For an absent file the record stays as the caller made it, and the result is false, not an
  // error.
  if (text) KIV_TRY(detail::read(codec, *text, Repeats::refuse, record));
  return text.has_value();
}

template <class T>
Result<T> in_context(const Store& store, Result<T> result) {
  if (result || store.error_context.empty()) return result;
  return fail(with_context(store.error_context, std::move(result).error()));
}

// A store that names its file when a load fails names the file that a write could not change too:
// the system's word alone does not say where to look.
template <class T>
Result<T> naming(const Store& store, const Path& path, Result<T> result) {
  if (result || !store.names_file) return result;
  result.error().text = fmt::format("{}: {}", path, result.error().text);
  return result;
}

}  // namespace

Result<bool> detail::load(const Store& store, const Codec& codec, void* record) {
  Result<bool> loaded = load_strictly(store.path, codec, record);
  // Covers a failed read as well as bad content. The record may be half filled by now, so callers
  // must discard it on false.
  if (!loaded && store.lenient) return false;
  if (!loaded && store.names_file) {
    loaded.error().text =
        fmt::format("{} is unreadable ({}) and was left as it is; repair or remove it", store.path,
                    loaded.error());
  }
  return in_context(store, std::move(loaded));
}

Result<> detail::save(const Store& store, std::string text) {
  if (store.final_line_feed) text += '\n';
  const os::WriteOptions options{.durable = store.durable,
                                 .mode = store.mode,
                                 .create_parents = store.create_parents,
                                 .may_be_lost = store.may_be_lost,
                                 .made_ahead = store.made_ahead};
  // `naming` runs first, so the text reads "context: path: error".
  return in_context(store, naming(store, store.path, os::atomic_write(store.path, text, options)));
}

Result<os::FileLock> lock_store(const Store& store) {
  // The suffix goes after the whole name: counts.json gives counts.json.lock.
  const Path path = store.lock.empty() ? Path(store.path.native() + ".lock") : store.lock;
  auto lock = os::FileLock::acquire(path, {.create_parents = store.create_parents});
  return in_context(store, naming(store, path, std::move(lock)));
}

}  // namespace kiv::json
