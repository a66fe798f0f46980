#include "base/json/store.h"

#include "base/os/atomic_write.h"
#include "base/os/file.h"

namespace kiv::json {
namespace {

Result<bool> load_strictly(const Path& path, const detail::Codec& codec, void* record) {
  const auto text = KIV_TRY(os::read_file_if_present(path));
  if (text) KIV_TRY(detail::read(codec, *text, Repeats::refuse, record));
  return text.has_value();
}

}  // namespace

Result<bool> detail::load(const Store& store, const Codec& codec, void* record) {
  Result<bool> loaded = load_strictly(store.path, codec, record);
  if (!loaded && store.lenient) return false;
  return loaded;
}

Result<> detail::save(const Store& store, std::string text) {
  if (store.final_line_feed) text += '\n';
  return os::atomic_write(
      store.path, text,
      {.durable = store.durable, .mode = store.mode, .create_parents = store.create_parents});
}

Result<os::FileLock> lock_store(const Store& store) {
  const Path path = store.lock.empty() ? Path(store.path.native() + ".lock") : store.lock;
  return os::FileLock::acquire(path, {.create_parents = store.create_parents});
}

}  // namespace kiv::json
