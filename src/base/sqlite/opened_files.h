// The database files that a process which lives long has opened, so that it can fold their logs in
// as it ends (Database::fold_log).
#pragma once

#include <filesystem>
#include <vector>

namespace kiv::sqlite {

// From now on, for the rest of the process, each file opened is noted. Any thread may call it.
void note_opened_files();
// Those noted so far, each once.
std::vector<std::filesystem::path> opened_files();

// For Database, as it opens a file.
void note_opened(const std::filesystem::path& path);

}  // namespace kiv::sqlite
