// Finding the file that a request path names under a root directory, without ever leaving it.
// The documentation tree, served directories and adapter pages all go through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/server.h"
#include "base/os/path.h"

namespace kiv::web {

// Percent-decoded, UTF-8, free of NUL, backslashes, "..", a leading "." and colons, and made
// relative; "index.html" for an empty path. None when refused.
std::optional<std::string> sanitize_request_path(std::string_view request_path);

struct Located {
  Path path;  // Canonical.
  std::string content_type;
};

// A regular file inside `root` (links resolved), or the answer that refuses it.
std::variant<Located, http::Response> locate_path(const Path& root, std::string_view request_path,
                                                  bool head);

// By the extension of the name asked for.
std::string content_type_for(const Path& path);

// What lands a documentation bundle at `root`: the release's, or one built from a source tree. A
// build that names no release repository fetches none, so this is the advice for every build.
std::string docs_landing_advice(const Path& root);

// The whole documentation answer.
http::Response serve_path(const Path& root, std::string_view request_path, bool head);

}  // namespace kiv::web
