// Finding the programs that an adapter ships in its own directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/path.h"
#include "core/adapter/delivery_tables.h"

namespace kiv::adapter {

// The file of that name in the directory if there is one, and otherwise the name, for PATH.
std::string resolve_program_in_dir(std::string_view program, const Path& dir);

// The idle translation program with its arguments; none when the table names no program.
// Only {adapter_dir} and {adapter_name} are filled.
std::optional<std::vector<std::string>> resolve_translation_argv(
    const IdleTranslationBinary& binary, const std::optional<Path>& adapter_dir,
    const std::optional<std::string>& adapter_name);

}  // namespace kiv::adapter
