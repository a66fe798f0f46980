/*
 * Works on files and directories by path or descriptor, turning system errors into Result.
 * Reading, writing and copying all open through open_file, which refuses paths with a NUL, sets
 * close-on-exec and limits the mode of new files, and they then hand the descriptor to the loops
 * of fd.h or to pwrite. The look-ups by file_info and link_info share examine, and tree operations
 * are built from the single-file ones, except for remove_tree, which leaves the walk to
 * std::filesystem. Operations of several steps stop at the first error and keep what they have
 * done so far.
 */
#include "base/os/file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/os/acl.h"
#include "base/os/this_process.h"

namespace kiv::os {
namespace {

namespace fs = std::filesystem;

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

Result<FileInfo> examine(int base, const char* path, int flags) {
  struct stat status{};
  KIV_TRY(checked(::fstatat(base, path, &status, flags)));
  // A time before 1970 is given as 0. Two seconds and 500,000,000 ns after the epoch become
  // 2,500,000,000.
  const std::uint64_t seconds = status.st_mtim.tv_sec;
  return FileInfo{
      .type = type_of(status.st_mode),
      .size = static_cast<std::uint64_t>(status.st_size),
      .mode = status.st_mode & ALLPERMS,
      .owner = status.st_uid,
      .group = status.st_gid,
      .modified_ns =
          status.st_mtim.tv_sec < 0 ? 0 : seconds * 1'000'000'000 + status.st_mtim.tv_nsec,
      .device = status.st_dev,
      .inode = status.st_ino,
  };
}

// Some file systems leave an entry's type for the reader to look up.
FileType type_of(const dirent& entry, const Path& path) {
  // DTTOIF turns the entry's type into mode bits, so one mapping serves both sources. The fallback
  // does not follow a symlink, just as the directory entry itself would not.
  if (entry.d_type != DT_UNKNOWN) return type_of(DTTOIF(entry.d_type));
  return link_info(path).value_or(FileInfo{}).type;
}

// Runs a std::filesystem operation in the form that does not throw.
template <class Operation>
auto attempt(Operation operation) -> Result<std::invoke_result_t<Operation, std::error_code&>> {
  std::error_code code;
  auto value = operation(code);
  if (code) return fail(os_error(code.value()));
  return value;
}

}  // namespace

Result<Fd> open_file(const Path& path, int flags, mode_t mode) {
  // The system would take the part before a NUL for the whole path.
  if (path.native().contains('\0')) {
    return fail(ErrorKind::invalid_input, "file name contained an unexpected NUL byte");
  }
  // O_TMPFILE includes the bit of O_DIRECTORY, so all its bits must match; testing for any of them
  // would take a plain directory open for one that creates a file.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode &= ~kept_file_mask();
  return owned(retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

Result<std::string> read_file(const Path& path, std::size_t limit) {
  const Fd file = KIV_TRY(open_file(path));
  return read_to_end(file, limit);
}

Result<std::string> read_small_file(const Path& path, std::size_t expected) {
  const Fd file = KIV_TRY(open_file(path));
  // A file shorter than `expected` takes a single read: with 4096, a file of 100 bytes is returned
  // at once, for a short read counts as the end. A full buffer, or an `expected` of 0, goes on to
  // read the rest.
  std::string bytes(expected, '\0');
  const std::size_t count = KIV_TRY(read_some(file, bytes));
  bytes.resize(count);
  if (count < expected) return bytes;
  return bytes + KIV_TRY(read_to_end(file));
}

Result<std::string> read_text_file(const Path& path) {
  const Fd file = KIV_TRY(open_file(path));
  return read_text_to_end(file);
}

Result<std::optional<std::string>> read_file_if_present(const Path& path) {
  auto bytes = read_file(path);
  if (bytes) return std::optional(*std::move(bytes));
  // Only absence becomes an empty optional; a file that may not be read, for one, is still an
  // error.
  if (bytes.error().kind == ErrorKind::not_found) return std::nullopt;
  return fail(std::move(bytes).error());
}

Result<std::string> read_from(FdRef file, std::uint64_t offset, std::size_t limit) {
  // This moves the descriptor's own offset, which its duplicates share; write_at leaves the offset
  // alone.
  KIV_TRY(checked(::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET)));
  return read_to_end(file, limit);
}

Result<> write_at(FdRef file, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_interrupted([&] {
      return ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    });
    KIV_TRY(checked(written));
    // pwrite may take only part of the bytes, so the view and the offset advance together.
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

Result<> write_file(const Path& path, std::string_view bytes, mode_t mode) {
  // The old contents go when the file is opened, so after a failed write it holds only what was
  // written by then. `mode` counts only for a file that is created.
  const Fd file = KIV_TRY(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  return write_all(file, bytes);
}

Result<> append_file(const Path& path, std::string_view bytes, mode_t mode) {
  // With O_APPEND the system puts each write at the present end, even if another writer has moved
  // it.
  const Fd file = KIV_TRY(open_file(path, O_WRONLY | O_CREAT | O_APPEND, mode));
  return write_all(file, bytes);
}

Result<> copy_file(const Path& from, const Path& to, std::optional<mode_t> mode) {
  const Fd source = KIV_TRY(open_file(from));
  const FileInfo info = KIV_TRY(file_info(source));
  // A directory can be opened for reading, so it must be refused here, before whatever stands at
  // `to` is removed.
  if (info.type == FileType::directory) return fail(os_error(EISDIR));
  // When both names lead to one file, by a hard link or a symlink, removing `to` below could
  // destroy the source or the link, so there is nothing to do.
  if (const auto there = file_info(to); there && there->is_same_file(info)) return {};

  // A file that others may read, or even write, is copied into a place that is its owner's.
  const mode_t bits = mode.value_or((info.mode & 0111) != 0 ? 0700 : 0600);
  // Removal also means that a symlink at `to` is replaced and its target is not written to.
  KIV_TRY(remove_file_if_present(to));  // An earlier copy of a read-only file cannot be opened.
  const Fd copy = KIV_TRY(open_file(to, O_WRONLY | O_CREAT | O_TRUNC, bits));
  // The mode given to open is cut down by the umask and by open_file; this sets exactly `bits`.
  KIV_TRY(checked(::fchmod(copy.get(), bits)));
  char chunk[64 * 1024];
  while (const std::size_t count = KIV_TRY(read_some(source, chunk))) {
    KIV_TRY(write_all(copy, {chunk, count}));
  }
  return {};
}

Result<> copy_dir_all(const Path& from, const Path& to) {
  KIV_TRY(os::create_directories(to));
  for (const DirectoryEntry& entry : KIV_TRY(list_directory(from))) {
    const Path target = to / entry.name;
    // A symlink is not listed as a directory, so it goes to copy_file, which follows it: a link to
    // a file becomes a file of its own, and a link to a directory ends the copy with EISDIR.
    KIV_TRY(entry.type == FileType::directory ? copy_dir_all(entry.path, target)
                                              : os::copy_file(entry.path, target));
  }
  return {};
}

Result<FileInfo> file_info(const Path& path) { return examine(AT_FDCWD, path.c_str(), 0); }

// AT_EMPTY_PATH with an empty path examines the descriptor itself.
Result<FileInfo> file_info(FdRef file) { return examine(file.get(), "", AT_EMPTY_PATH); }

Result<FileInfo> link_info(const Path& path) {
  return examine(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

// Asked often of markers that are mostly absent: no error is made of their absence.
bool exists(const Path& path) {
  struct stat status{};
  // Follows symlinks, so a dangling one counts as absent, as does a path that cannot be looked up.
  return ::stat(path.c_str(), &status) == 0;
}

bool is_file(const Path& path) {
  return file_info(path).value_or(FileInfo{}).type == FileType::regular;
}

bool is_directory(const Path& path) {
  return file_info(path).value_or(FileInfo{}).type == FileType::directory;
}

Result<std::vector<DirectoryEntry>> list_directory(const Path& directory) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing) return fail(os_error());
  std::vector<DirectoryEntry> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the body may set it too.
  for (errno = 0; const dirent* entry = ::readdir(listing.get()); errno = 0) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Path path = directory / name;
    // Must be found before the next line moves `path` away.
    const FileType type = type_of(*entry, path);
    entries.push_back({std::string(name), std::move(path), type});
  }
  if (errno != 0) return fail(os_error());
  // Gives callers the same order whatever order the file system lists in.
  std::ranges::sort(entries, {}, &DirectoryEntry::name);
  return entries;
}

Result<> create_directory(const Path& path, mode_t mode) {
  const mode_t kept = kept_file_mask();
  // With a kept mask of 077, a mode of 0777 creates the directory as 0700 at most. The same
  // reduced bits go to drop_inherited_acls.
  KIV_TRY(checked(::mkdir(path.c_str(), mode & ~kept)));
  if (kept == 0) return {};
  return drop_inherited_acls(path, mode & ~kept & ALLPERMS);
}

Result<> create_directories(const Path& path, mode_t mode) {
  // Ends the recursion through create_parent_directories: the parent of a bare name such as `a` is
  // the empty path.
  if (path.empty()) return {};
  auto created = create_directory(path, mode);
  // The last directory is tried first, which takes one call when its parent exists. With only `a`
  // present, `a/b/c` fails, `a/b` is made, and `a/b/c` is tried again.
  if (!created && created.error().kind == ErrorKind::not_found) {
    KIV_TRY(create_parent_directories(path, mode));
    created = create_directory(path, mode);
  }
  // A directory that was already there, or that another process made meanwhile, counts as success;
  // a file of that name leaves the error standing.
  if (!created && os::is_directory(path)) return {};
  return created;
}

Result<> create_parent_directories(const Path& file, mode_t mode) {
  return create_directories(file.parent_path(), mode);
}

Result<> remove_file(const Path& path) { return checked(::unlink(path.c_str())); }

Result<bool> remove_file_if_present(const Path& path) {
  auto removed = remove_file(path);
  // True when this call removed the file, false when there was none.
  if (removed || removed.error().kind == ErrorKind::not_found) return removed.has_value();
  return fail(std::move(removed).error());
}

Result<> remove_empty_directory(const Path& path) { return checked(::rmdir(path.c_str())); }

Result<> remove_tree(const Path& path) {
  // Symlinks are removed and not followed, and a path that does not exist is no error.
  KIV_TRY(attempt([&](std::error_code& code) { return fs::remove_all(path, code); }));
  return {};
}

Result<> rename(const Path& from, const Path& to) {
  return checked(std::rename(from.c_str(), to.c_str()));
}

Result<> rename_no_replace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two say that the flag is not supported here; other errors, such as a name already taken,
  // are final.
  if (errno != EINVAL && errno != ENOSYS) return fail(os_error());
  // Network file systems lack the flag, but a hard link refuses an existing name as well.
  KIV_TRY(checked(::link(from.c_str(), to.c_str())));
  // Until this succeeds the file has both names, so a failure here loses no data. Directories
  // cannot be hard-linked, so for them the link above fails.
  return remove_file(from);
}

Result<> set_mode(const Path& path, mode_t mode) { return checked(::chmod(path.c_str(), mode)); }

Result<> set_modified_ms(const Path& path, std::uint64_t unix_ms) {
  // The access time is left as it is. For the other, 1234 ms splits into 1 s and 234,000,000 ns.
  const timespec accessed_and_modified[] = {
      {.tv_nsec = UTIME_OMIT},
      {.tv_sec = static_cast<time_t>(unix_ms / 1000),
       .tv_nsec = static_cast<long>(unix_ms % 1000 * 1'000'000)},
  };
  return checked(::utimensat(AT_FDCWD, path.c_str(), accessed_and_modified, 0));
}

Result<> create_symlink(const Path& target, const Path& link) {
  return checked(::symlink(target.c_str(), link.c_str()));
}

// One call for a usual link. std::filesystem first asks the link's size, one more look-up of the
// path, and every command reads /proc/self/exe so.
Result<Path> read_link(const Path& link) {
  // A target of 300 bytes fills these 256, so it is read again into 512.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return fail(os_error());
    // A target that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return Path(std::move(target));
    }
    target.resize(2 * target.size());
  }
}

Result<Path> canonical(const Path& path) {
  // Resolves symlinks and needs the whole path to exist, whereas absolute needs neither.
  return attempt([&](std::error_code& code) { return fs::canonical(path, code); });
}

Result<Path> absolute(const Path& path) {
  return attempt([&](std::error_code& code) { return fs::absolute(path, code); });
}

Result<Path> current_directory() {
  return attempt([](std::error_code& code) { return fs::current_path(code); });
}

}  // namespace kiv::os
