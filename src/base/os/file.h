// Files and directories. Errors are the system's own and do not name the path.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/fd.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::os {

// Modes given to these functions are cut by the umask, and apply only to what they create. While
// the process keeps its files private, the kernel is asked for them without the bits that it keeps
// back, even where a default access control list would set the umask aside, and a folder that is
// made keeps no list that it took from the folder that holds it (os::kept_file_mask).

// open(2) with its flags, close-on-exec.
Result<Fd> open_file(const Path& path, int flags = O_RDONLY, mode_t mode = 0666);

// The file's bytes, or the first `limit` of them.
Result<std::string> read_file(const Path& path, std::size_t limit = SIZE_MAX);
// For a regular file that holds a few bytes, as a marker does: a read that returns less than it
// asked for has reached the end, so one read takes the whole of a file shorter than `expected`.
// A longer one is read to its end.
Result<std::string> read_small_file(const Path& path, std::size_t expected = 256);
// Fails with invalid_data unless the file is UTF-8.
Result<std::string> read_text_file(const Path& path);
// None when there is no such file; an unreadable one is an error.
Result<std::optional<std::string>> read_file_if_present(const Path& path);
// Up to `limit` bytes from `offset` on. Moves the descriptor's position.
Result<std::string> read_from(FdRef file, std::uint64_t offset, std::size_t limit = SIZE_MAX);

// All the bytes, at that offset of the open file, whatever its position.
Result<> write_at(FdRef file, std::uint64_t offset, std::string_view bytes);
// Writes in place. For a file that others read, see base/os/atomic_write.h.
Result<> write_file(const Path& path, std::string_view bytes, mode_t mode = 0666);
// One write at the end of the file, so that lines from several processes stay whole.
Result<> append_file(const Path& path, std::string_view bytes, mode_t mode = 0666);
// Copies bytes. The copy is its owner's alone, whatever the source's mode: 0700 where the source
// may be run, 0600 otherwise, unless `mode` gives its permission bits. Copying a file onto itself
// leaves it as it is.
Result<> copy_file(const Path& from, const Path& to, std::optional<mode_t> mode = std::nullopt);
// Copies a directory's content over whatever `to` holds, and removes nothing there, each file as
// copy_file makes it. A link is copied as the file that it points to; one to a directory fails.
// The first failure ends the copy.
Result<> copy_dir_all(const Path& from, const Path& to);

enum class FileType { regular, directory, symlink, other };

struct FileInfo {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  mode_t mode = 0;  // The permission bits.
  uid_t owner = 0;
  gid_t group = 0;
  std::uint64_t modified_ns = 0;  // Since the Unix epoch; 0 before it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  std::uint64_t modified_ms() const { return modified_ns / 1'000'000; }
  bool is_same_file(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

Result<FileInfo> file_info(const Path& path);
Result<FileInfo> file_info(FdRef file);
// Of a symbolic link itself, not of what it points to.
Result<FileInfo> link_info(const Path& path);

// These follow links, and are false when the path cannot be examined. Call them with their `os::`:
// std::filesystem has functions of the same names, which throw.
bool exists(const Path& path);
bool is_file(const Path& path);
bool is_directory(const Path& path);

struct DirectoryEntry {
  std::string name;
  Path path;
  FileType type = FileType::other;  // Links are not followed.
};

// Without "." and "..", by name in byte order.
Result<std::vector<DirectoryEntry>> list_directory(const Path& directory);

// Fails with already_exists when something is there.
Result<> create_directory(const Path& path, mode_t mode = 0777);
// With any missing ancestors. A directory that is there already is no error.
Result<> create_directories(const Path& path, mode_t mode = 0777);
// The directories that a file at this path needs.
Result<> create_parent_directories(const Path& file, mode_t mode = 0777);

Result<> remove_file(const Path& path);
// Whether there was a file to remove.
Result<bool> remove_file_if_present(const Path& path);
Result<> remove_empty_directory(const Path& path);
// Removes the path and all below it, following no link. An absent path is no error.
Result<> remove_tree(const Path& path);

Result<> rename(const Path& from, const Path& to);
// Fails with already_exists instead of replacing `to`.
Result<> rename_no_replace(const Path& from, const Path& to);

// Sets exactly these permission bits, whatever the umask.
Result<> set_mode(const Path& path, mode_t mode);
Result<> set_modified_ms(const Path& path, std::uint64_t unix_ms);

Result<> create_symlink(const Path& target, const Path& link);
Result<Path> read_link(const Path& link);
// Absolute and free of links, "." and "..". The path must exist.
Result<Path> canonical(const Path& path);
// Joined to the working directory when relative. The path need not exist.
Result<Path> absolute(const Path& path);
Result<Path> current_directory();

}  // namespace kiv::os
