// The projects that an endpoint has worked in, as people are shown them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/context/project_index.h"

namespace kiv::context {

using ProjectRef = ProjectRefEntry;

// A label for each: its display name, and where several directories share that, "app (parent)".
std::vector<std::string> disambiguate_project_ids(std::span<const ProjectRef> refs);

// The last component, whether or not a slash follows it. Empty for "/".
std::string folder_name(const Path& dir);

}  // namespace kiv::context
