// The two settings of [adapter] that name web content. Errors are of kind invalid_input.
#pragma once

#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::adapter {

Result<> validate_web_short_path(std::string_view name);

// Judges the text alone; links are for whoever resolves the directory.
Result<> validate_docs_dir(std::string_view adapter_name, std::string_view docs_dir);

// Whether `path` lies below `dir`, both canonical, and is not `dir` itself.
bool lies_strictly_inside(const Path& path, const Path& dir);

// The canonical documentation directory, strictly inside the canonical adapter directory: a link
// that leads out of it, and "." itself, are refused.
Result<Path> resolve_adapter_docs_dir(const Path& adapter_dir, std::string_view adapter_name,
                                      std::string_view docs_dir);

}  // namespace kiv::adapter
