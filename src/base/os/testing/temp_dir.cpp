#include "base/os/testing/temp_dir.h"

#include <cstdlib>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/testing/results.h"

namespace kiv::os::testing {

TempDir::TempDir() {
  std::string pattern = env_nonempty("TMPDIR").value_or("/tmp") + "/kiv-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(os_error().text);
  path_ = must(os::canonical(pattern));
}

namespace {

// A test may leave a folder that its owner may not list or enter, as another account's seems to it.
// The owner may still change its mode, and then remove what it holds.
void open_to_owner(const Path& directory) {
  std::ignore = set_mode(directory, 0700);
  const auto entries = list_directory(directory);
  if (!entries) return;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.type == FileType::directory) open_to_owner(entry.path);
  }
}

}  // namespace

TempDir::~TempDir() {
  if (remove_tree(path_)) return;
  open_to_owner(path_);
  std::ignore = remove_tree(path_);
}

Path TempDir::write(const Path& relative, std::string_view bytes) const {
  Path file = path_ / relative;
  must(create_parent_directories(file));
  must(write_file(file, bytes));
  return file;
}

Path TempDir::write_script(const Path& relative, std::string_view commands) const {
  Path file = write(relative, fmt::format("#!/bin/sh\n{}\n", commands));
  must(set_mode(file, 0755));
  return file;
}

std::string TempDir::read(const Path& relative) const { return must(read_file(path_ / relative)); }

std::vector<std::string> TempDir::names(const Path& relative) const {
  std::vector<std::string> names;
  for (auto& entry : must(list_directory(path_ / relative))) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace kiv::os::testing
