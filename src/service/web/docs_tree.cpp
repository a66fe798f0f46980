/*
 * Turns a request path into a file under a root in two stages. sanitize_request_path judges the
 * text alone, and locate_path then resolves links on disk and checks that the result still lies
 * under the root. Neither is enough by itself, since a harmless-looking name may be a link that
 * leads elsewhere. serve_path reads the located file into memory and answers with it, or passes
 * the refusal on.
 */
#include "service/web/docs_tree.h"

#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/escape.h"
#include "base/text/utf8.h"
#include "service/web/answers.h"
#include "service/web/registry.h"

namespace kiv::web {

std::optional<std::string> sanitize_request_path(std::string_view request_path) {
  // Decoding comes before every check, so "%2e%2e" is seen as "..". It is done once: "%252e"
  // becomes the literal text "%2e".
  auto decoded = text::percent_decode(request_path);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = *decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return "index.html";
  bool first = true;
  // Takes one part between slashes at a time. The last part ends at rest.size(), which puts at one
  // past it and ends the loop.
  for (std::size_t at = 0; at <= rest.size();) {
    const auto slash = std::min(rest.find('/', at), rest.size());
    const std::string_view part = rest.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    // A "." is refused only as the first part: "./a" fails, while "a/./b" passes and is returned
    // as written, as are doubled slashes inside the path.
    if (part == ".." || (first && part == ".")) return std::nullopt;
    first = false;
    if (part != "." && part.find(':') != std::string_view::npos) return std::nullopt;
  }
  return std::string(rest);
}

std::string docs_landing_advice(const Path& root) {
  // Quoted because the path becomes part of a shell command, where a space would split it in two.
  const std::string quoted = text::shell_quote(root.native());
  return fmt::format(
      "unpack a release's docs.tar.gz, or the one that `scripts/build-docs OUT` makes of a source "
      "tree, there (`mkdir -p {0} && tar -xzf docs.tar.gz -C {0}`)",
      quoted);
}

std::variant<Located, http::Response> locate_path(const Path& root, std::string_view request_path,
                                                  bool head) {
  // Comes before the path is looked at, so a missing root gives this advice whatever was asked
  // for.
  if (!os::is_directory(root)) {
    return text_line(404,
                     fmt::format("NO_DOCS_LANDED: no docs bundle has landed at {} yet.\n"
                                 "To land one, {}, then reload this page.\n",
                                 root, docs_landing_advice(root)),
                     head);
  }
  const auto relative = sanitize_request_path(request_path);
  if (!relative) return text_line(400, "BAD_PATH: rejected by the docs-root sanitizer\n", head);
  const auto not_found = [&] {
    return text_line(404, fmt::format("NOT_FOUND: /{}\n", *relative), head);
  };
  // The root is resolved as well, since it may itself be reached through a link and would then
  // never match the resolved file. A missing file, a directory and a link that leads out all get
  // the same answer.
  const auto real_root = os::canonical(root);
  const auto real = os::canonical(root / *relative);
  if (!real_root || !real) return not_found();
  if (*real == *real_root || !lies_under(*real, *real_root) || !os::is_file(*real)) {
    return not_found();
  }
  // The type follows the name asked for, not the link's destination: page.html linked to a file
  // named blob is still HTML.
  return Located{*real, content_type_for(*relative)};
}

std::string content_type_for(const Path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".html" has none. Otherwise the last
  // dot counts: "a.tar.gz" is looked up as "gz", which is not in the table.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string extension = text::ascii_lower(std::string_view(name).substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  for (const auto& [known, type] : types) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

http::Response serve_path(const Path& root, std::string_view request_path, bool head) {
  auto located = locate_path(root, request_path, head);
  if (auto* refused = std::get_if<http::Response>(&located)) return std::move(*refused);
  const Located& file = std::get<Located>(located);
  auto bytes = os::read_file(file.path);
  // The file was there when it was located, so a failure now is the server's and not a 404. HEAD
  // reads the file too, as the length comes from the body.
  if (!bytes) return text_line(500, fmt::format("READ_FAIL: {}\n", bytes.error()), head);
  return response(200, file.content_type, *std::move(bytes), head);
}

}  // namespace kiv::web
