#include "base/os/missing_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/os/folder_watch.h"

namespace kiv::os {
namespace {

// Folders watched at most: each is a watch of the kernel's, which an account has a few thousand of.
constexpr std::size_t most_folders = 256;
// Names changed of late in each folder, by which a miss that some other name's change overtook is
// still noted. A folder whose files come and go many times a second (a spool's, an endpoint's
// records) overtakes nearly every look.
constexpr std::size_t recent_changes = 64;
// How many missing folders above a path are climbed, at most, to one that can be watched.
constexpr int most_climbed = 8;

std::atomic<bool> keeping{false};

// The folder and the name in it, by the path's text alone: a path taken apart into its parts
// costs a look more than the look that it spares.
std::pair<std::string_view, std::string_view> split(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

// Folders by their paths' text, found by a view of it: a look climbs the text of its path, and
// makes no string for each folder on the way.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

bool names_something(const std::string& path) {
  struct stat named{};
  return ::lstat(path.c_str(), &named) == 0 || errno != ENOENT;
}

class Known {
 public:
  static Known& shared() {
    static auto* const known = new Known;
    return *known;
  }

  MissingFiles::Look before(Path path) {
    MissingFiles::Look look{.path = std::move(path)};
    const std::string_view text = look.path.native();
    const std::lock_guard lock(mutex_);
    if (!heed()) return look;
    // A path whose folder is missing is missing too, and is watched for in the nearest folder
    // that is there, by the name of the first of its folders that is not: known missing there, it
    // is known without a look at the folders between.
    std::string_view above = text;
    for (int climbed = 0; climbed <= most_climbed; ++climbed) {
      const auto [folder, name] = split(above);
      if (name.empty() || folder.empty()) break;
      const auto found = folders_.find(folder);
      if (found == folders_.end()) {
        above = folder;
        continue;
      }
      if (climbed != 0 && found->second.missing.contains(name)) {
        look.known_missing = true;
        look.entries = found->second.entries;
        look.missed = std::string(above);
        return look;
      }
      break;
    }
    std::string_view missed = text;
    for (int climbed = 0;; ++climbed) {
      const auto [folder, name] = split(missed);
      if (name.empty() || folder.empty()) return look;
      auto found = folders_.find(folder);
      if (found == folders_.end()) {
        if (folders_.size() >= most_folders) return look;
        const std::string folder_text(folder);
        const Result<int> number = watch_->add_entries(Path(folder_text));
        // Only a folder whose name is not there at all: one that is a link to nothing may come
        // to point at something with no change in the folder that holds it.
        if (!number && number.error().kind == ErrorKind::not_found && climbed < most_climbed &&
            !names_something(folder_text)) {
          missed = folder;
          continue;
        }
        // The same folder by another path (a link to it) is not kept twice.
        if (!number || by_number_.contains(*number)) return look;
        by_number_.emplace(*number, folder_text);
        const std::uint64_t entries = next_entries_++;
        found = folders_
                    .emplace(folder_text,
                             Folder{.number = *number, .entries = entries, .told_from = entries})
                    .first;
      }
      look.known_missing = found->second.missing.contains(name);
      look.entries = found->second.entries;
      look.missed = std::string(missed);
      return look;
    }
  }

  void found_missing(const MissingFiles::Look& look) {
    if (look.entries == 0) return;
    const std::lock_guard lock(mutex_);
    if (!heed()) return;
    const auto [folder, name] = split(look.missed);
    const auto found = folders_.find(folder);
    if (found == folders_.end() || look.entries < found->second.told_from) return;
    // Made since the look, it may be there now.
    const bool made_since = std::ranges::any_of(found->second.recent, [&](const auto& change) {
      return change.first > look.entries && change.second == name;
    });
    if (!made_since) found->second.missing.emplace(name);
  }

 private:
  struct Folder {
    int number;
    std::uint64_t entries;  // A new number for each change told.
    // Every change numbered past this is in `recent`.
    std::uint64_t told_from;
    std::set<std::string, std::less<>> missing;
    std::deque<std::pair<std::uint64_t, std::string>> recent;

    // A change to one name leaves what is known of the others; one of the folder's own, all.
    void changed(std::uint64_t number, std::string name) {
      entries = number;
      if (name.empty()) {
        missing.clear();
        recent.clear();
        told_from = number;
        return;
      }
      const auto known = missing.find(name);
      if (known != missing.end()) missing.erase(known);
      recent.emplace_back(number, std::move(name));
      if (recent.size() > recent_changes) {
        told_from = recent.front().first;
        recent.pop_front();
      }
    }
  };

  // Takes the changes told since; false where nothing can be watched.
  bool heed() {
    if (!watch_) {
      if (failed_) return false;
      auto opened = FolderWatch::open();
      if (!opened) {
        failed_ = true;
        return false;
      }
      watch_.emplace(*std::move(opened));
    }
    auto changes = watch_->take();
    if (!changes) {
      // Changes were lost: anything may have been made. The watches start afresh.
      folders_.clear();
      by_number_.clear();
      watch_.reset();
      return heed();
    }
    for (FolderWatch::Change& change : *changes) {
      const auto named = by_number_.find(change.folder);
      if (named == by_number_.end()) continue;
      const auto folder = folders_.find(named->second);
      if (change.folder_gone) {
        // A folder moved away is still watched where it went.
        std::ignore = watch_->remove(change.folder);
        if (folder != folders_.end()) folders_.erase(folder);
        by_number_.erase(named);
        continue;
      }
      if (folder != folders_.end()) folder->second.changed(next_entries_++, std::move(change.name));
    }
    return true;
  }

  std::mutex mutex_;
  std::optional<FolderWatch> watch_;
  bool failed_ = false;
  std::unordered_map<std::string, Folder, TextHash, std::equal_to<>> folders_;  // By its path.
  std::unordered_map<int, std::string> by_number_;
  std::uint64_t next_entries_ = 1;
};

}  // namespace

void MissingFiles::keep() { keeping = true; }

MissingFiles::Look MissingFiles::before(Path path) {
  if (!keeping) return {.path = std::move(path)};
  return Known::shared().before(std::move(path));
}

void MissingFiles::found_missing(const Look& look) {
  if (keeping) Known::shared().found_missing(look);
}

}  // namespace kiv::os
