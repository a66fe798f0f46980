/*
 * Builds the plain answers and redirects that the web routes give, and turns raw URL parts into
 * names and files. Text answers go through response, which sets the type and length headers, and
 * redirects through redirect, which carries the query along. route_segment and planned lean on the
 * path checks of the documentation tree, so those rules hold for routes as well.
 */
#include "service/web/answers.h"

#include "base/text/ascii.h"
#include "service/web/docs_tree.h"
#include "service/web/served_names.h"

namespace kiv::web {

http::Response response(std::uint16_t status, std::string_view content_type, std::string body,
                        bool head) {
  // The length is taken before the body is moved away, and a HEAD answer states it too.
  http::Response answer{.status = status,
                        .headers = {{"content-type", std::string(content_type)},
                                    {"content-length", fmt::to_string(body.size())}},
                        .head = head};
  answer.body = std::move(body);
  return answer;
}

http::Response text_line(std::uint16_t status, std::string text, bool head) {
  return response(status, plain_text, std::move(text), head);
}

http::Response redirect(std::string location, const std::optional<std::string>& query) {
  // Tests for presence, not content: a bare "?" arrives as an empty string and is kept in the new
  // location.
  if (query) location += "?" + *query;
  return http::Response{.status = 302,
                        .headers = {{"location", std::move(location)}, {"content-length", "0"}},
                        .body = std::string()};
}

http::Response redirect_node(std::string_view label, const std::optional<std::string>& query) {
  return redirect(fmt::format("/{}/", encode_url_segment(text::ascii_lower(label))), query);
}

http::Response redirect_directory(std::string_view path, const std::optional<std::string>& query) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are gone by now, because a location that starts with "//" would be read as
  // naming another host. The path must not end in a slash already, or it would get two.
  return redirect(fmt::format("/{}/", path), query);
}

std::optional<std::string> route_segment(std::string_view segment) {
  // sanitize_request_path would turn an empty segment into "index.html", so it has to be caught
  // first.
  if (segment.empty()) return std::nullopt;
  // Checked before decoding: "%2Fa" would decode to "/a", lose its slash in the sanitizer and pass
  // as "a".
  if (segment.find("%2F") != std::string_view::npos ||
      segment.find("%2f") != std::string_view::npos) {
    return std::nullopt;
  }
  auto decoded = sanitize_request_path(segment);
  if (!decoded) return std::nullopt;
  const Path path(*decoded);
  int count = 0;
  std::string only;
  for (const auto& part : path) {
    if (part.native().empty() || part.native() == ".") continue;
    only = part.native();
    ++count;
  }
  // The count refuses "a/b", with two parts. The comparison refuses "a/." and "a/", which have one
  // real part but are not spelled as it is.
  if (count != 1 || *decoded != only) return std::nullopt;
  return only;
}

Resolved planned(const Path& root, std::string_view rest, bool head) {
  auto located = locate_path(root, rest, head);
  if (auto* file = std::get_if<Located>(&located)) {
    return FileAnswer{std::move(file->path), std::move(file->content_type)};
  }
  return std::get<http::Response>(std::move(located));
}

}  // namespace kiv::web
