#include "base/sqlite/opened_files.h"

#include <atomic>
#include <mutex>
#include <set>

namespace kiv::sqlite {
namespace {

// A process opens a few files of each of its endpoints, again and again: the set stays small.
struct Noted {
  std::atomic<bool> noting{false};
  std::mutex mutex;
  std::set<std::filesystem::path> files;
};

Noted& noted() {
  static auto* const files = new Noted;
  return *files;
}

}  // namespace

void note_opened_files() { noted().noting = true; }

std::vector<std::filesystem::path> opened_files() {
  Noted& all = noted();
  const std::lock_guard lock(all.mutex);
  return {all.files.begin(), all.files.end()};
}

void note_opened(const std::filesystem::path& path) {
  Noted& all = noted();
  if (!all.noting) return;
  const std::lock_guard lock(all.mutex);
  all.files.insert(path);
}

}  // namespace kiv::sqlite
