#include "base/os/program.h"

#include <unistd.h>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/text/split.h"

namespace kiv::os {
namespace {

std::string search_path_of(const Program& program) {
  auto search_path = program.clear_env ? std::nullopt : env("PATH");
  for (const auto& [name, value] : program.env) {
    if (name == "PATH") search_path = value;
  }
  return search_path.value_or("/bin:/usr/bin");
}

}  // namespace

std::vector<std::string> environment_of(const Program& program) {
  std::vector<std::string> entries;
  if (!program.clear_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : program.env) {
    const std::string prefix = name + '=';
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

std::vector<Path> candidates_for(const Program& program) {
  if (program.name.empty() || program.name.contains('/')) return {program.name};
  const std::string search_path = search_path_of(program);
  std::vector<Path> candidates;
  for (const std::string_view directory : text::split(search_path, ":")) {
    candidates.push_back(Path(directory.empty() ? "." : directory) / program.name);
  }
  return candidates;
}

}  // namespace kiv::os
