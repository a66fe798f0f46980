/*
 * Turns the kernel's inotify events into a list of changes. The add functions differ only in the
 * mask that they register, and the number that each returns comes back as `folder` in the changes
 * that take() reads from the same descriptor. take() drains the queue without waiting, and gives
 * none once events were lost or a read failed, so its caller must then drop whatever it had
 * concluded from earlier changes.
 */
#include "base/os/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kiv::os {
namespace {

// Whatever can change an entry, its contents or its place, and the folder's own end.
constexpr std::uint32_t watched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;
// IN_ONLYDIR makes adding fail for a path that is not a folder.
constexpr std::uint32_t watched_entries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t watched_contents = watched_entries | IN_MODIFY;
// A name given or taken elsewhere is told as a change to its attributes.
constexpr std::uint32_t watched_file =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_DONT_FOLLOW;
// With the usual NAME_MAX of 255 this is 16 + 255 + 1 = 272 bytes.
constexpr std::size_t longest_change = sizeof(inotify_event) + NAME_MAX + 1;

}  // namespace

// Without IN_NONBLOCK, take() would hang on an empty queue instead of seeing EAGAIN.
Result<FolderWatch> FolderWatch::open() {
  return FolderWatch(KIV_TRY(owned(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))));
}

Result<int> FolderWatch::add(const Path& folder) {
  const int number = ::inotify_add_watch(fd_.get(), folder.c_str(), watched);
  KIV_TRY(checked(number));
  return number;
}

// An inotify descriptor has one watch for each inode: adding a folder again by another of these
// functions gives the same number and replaces the earlier mask, not adds to it.
Result<int> FolderWatch::add_entries(const Path& folder) {
  const int number = ::inotify_add_watch(fd_.get(), folder.c_str(), watched_entries);
  KIV_TRY(checked(number));
  return number;
}

Result<int> FolderWatch::add_contents(const Path& folder) {
  const int number = ::inotify_add_watch(fd_.get(), folder.c_str(), watched_contents);
  KIV_TRY(checked(number));
  return number;
}

Result<int> FolderWatch::add_file(const Path& file) {
  const int number = ::inotify_add_watch(fd_.get(), file.c_str(), watched_file);
  KIV_TRY(checked(number));
  return number;
}

// The kernel answers with IN_IGNORED, which take() reports as a change with `folder_gone` set,
// though the folder may well still exist.
Result<> FolderWatch::remove(int number) { return checked(::inotify_rm_watch(fd_.get(), number)); }

std::optional<std::vector<FolderWatch::Change>> FolderWatch::take() {
  std::vector<Change> changes;
  alignas(inotify_event) std::array<char, 16 << 10> buffer;
  for (;;) {
    const auto got =
        retry_interrupted([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (got < 0) {
      // EAGAIN means that the queue is empty, which is success, even with no changes gathered.
      if (errno == EAGAIN) return changes;
      return std::nullopt;
    }
    // Events vary in length: each is a header followed by `len` bytes of name, so the step depends
    // on the event just read.
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += sizeof event + event.len;
      // The changes gathered so far are dropped too, since a list with a gap would look complete.
      if (event.mask & IN_Q_OVERFLOW) return std::nullopt;
      const bool made = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      const bool gone = (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      // The name is padded with null bytes up to `len`, so its end has to be searched for. A write
      // sets neither `made` nor `gone`, which leaves `there` empty.
      changes.push_back(
          {.folder = event.wd,
           .name = event.len > 0 ? std::string(name, ::strnlen(name, event.len)) : std::string(),
           .folder_gone = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0,
           .there = made != gone ? std::optional(made) : std::nullopt});
    }
    // The kernel fills the buffer while the next change fits: room for the longest left means
    // that none was left.
    if (buffer.size() - static_cast<std::size_t>(got) >= longest_change) return changes;
  }
}

}  // namespace kiv::os
