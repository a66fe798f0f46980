// What the web routes answer, and the small pieces that they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/server.h"
#include "base/os/path.h"

namespace kiv::web {

// Another member of this node's subnets, named by its label in the URL.
struct ProxyTarget {
  std::string label;  // As written in the URL, decoded.
  std::string node;   // Its node id in hex.
};

struct FileAnswer {
  Path path;
  std::string content_type;
};

using Resolved = std::variant<http::Response, FileAnswer, ProxyTarget>;

inline constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// The web server's text answer: a content-type, the content-length, and the text unless HEAD.
http::Response response(std::uint16_t status, std::string_view content_type, std::string body,
                        bool head);
// "CODE: detail\n" as plain text.
http::Response text_line(std::uint16_t status, std::string text, bool head);

// `query` is what followed "?": none without one, empty for a bare "?".
http::Response redirect(std::string location, const std::optional<std::string>& query);
http::Response redirect_node(std::string_view label, const std::optional<std::string>& query);
// The path as received, between slashes.
http::Response redirect_directory(std::string_view path, const std::optional<std::string>& query);

// One raw path segment decoded, or none when it is empty, holds an encoded slash, or is not one
// ordinary segment once decoded.
std::optional<std::string> route_segment(std::string_view segment);

// A file under `root`, or the refusal of locate_path.
Resolved planned(const Path& root, std::string_view rest, bool head);

}  // namespace kiv::web
