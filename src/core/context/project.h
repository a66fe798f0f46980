// The project that a directory belongs to. Clones of one repository are one project, wherever and
// on whichever machine they lie.
#pragma once

#include <string>
#include <string_view>

#include "base/os/path.h"

namespace kiv::context {

struct Project {
  std::string id;       // A slug, never empty.
  std::string display;  // For people to read; never a key.

  bool operator==(const Project&) const = default;
};

// From the first that gives an id: the URL of the remote "origin", the name of the repository's top
// directory, the directory's own name, "unnamed-project". Runs git once or twice.
Project project_id_and_display_for_dir(const Path& directory);
std::string project_id_for_dir(const Path& directory);

// The text's ASCII letters and digits in lower case, with one "-" between their runs; of a URL,
// without scheme, user and ".git". Empty, or else valid as an endpoint id: one that would be too
// long ends in a hash of the whole.
std::string slug(std::string_view text);

// A path as it is compared: in lower case, with "/" for "\" and none at the end.
std::string normalize_path(const Path& path);
// Whether the path is the root or lies below it, by their normal forms. Nothing is under "/".
bool path_under(const Path& path, const Path& root);

}  // namespace kiv::context
