#include "base/os/kept_texts.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/os/file.h"
#include "base/os/folder_watch.h"

namespace kiv::os::kept_texts {
namespace {

struct Kept {
  int folder;               // As the watch numbers it.
  std::optional<int> file;  // The same, for a file that is there.
  std::string name;
  FileInfo folder_info;
  std::optional<std::string> text;  // None for a file that is absent.
};

class Texts {
 public:
  static Texts& shared() {
    static auto* const texts = new Texts;
    return *texts;
  }

  std::atomic<bool> on = false;

  Result<std::optional<std::string>> read(const Path& file) {
    const std::lock_guard lock(mutex_);
    if (!heed()) kept_.clear();
    const Path folder = file.parent_path();
    const auto folder_info = file_info(folder);
    if (!folder_info) return read_file_if_present(file);
    const auto found = kept_.find(file.native());
    if (found != kept_.end()) {
      if (found->second.folder_info.is_same_file(*folder_info)) return found->second.text;
      kept_.erase(found);
    }
    if (!watch_) {
      auto opened = FolderWatch::open();
      if (!opened) return read_file_if_present(file);
      watch_.emplace(*std::move(opened));
    }
    // The watches are set before the file is read: any change from then on is told. The file is
    // watched too, for a write through a name of it in another folder.
    const auto number = watch_->add(folder);
    if (!number) return read_file_if_present(file);
    const auto file_number = watch_->add_file(file);
    auto text = read_file_if_present(file);
    if (!text) return text;
    if (*text) {
      if (!file_number) return text;
      const auto link = link_info(file);
      if (!link || link->type == FileType::symlink) return text;
    }
    if (kept_.size() >= most) kept_.clear();  // Files come and go; this is a cache.
    kept_.insert_or_assign(file.native(),
                           Kept{*number, *text ? file_number.value() : std::optional<int>(),
                                file.filename().native(), *folder_info, *text});
    return text;
  }

 private:
  static constexpr std::size_t most = 64;

  // Forgets what the changes told of made stale; false when changes were lost.
  bool heed() {
    if (!watch_) return true;
    const auto changes = watch_->take();
    if (!changes) return false;
    for (const FolderWatch::Change& change : *changes) {
      std::erase_if(kept_, [&](const auto& entry) {
        const Kept& kept = entry.second;
        return (kept.folder == change.folder && (change.folder_gone || kept.name == change.name)) ||
               kept.file == change.folder;
      });
    }
    return true;
  }

  std::mutex mutex_;
  std::optional<FolderWatch> watch_;
  // By the paths' text.
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace

void keep() { Texts::shared().on = true; }

Result<std::optional<std::string>> read_if_present(const Path& file) {
  Texts& texts = Texts::shared();
  if (!texts.on) return read_file_if_present(file);
  return texts.read(file);
}

}  // namespace kiv::os::kept_texts
