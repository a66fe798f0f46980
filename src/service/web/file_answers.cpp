/*
 * Answers for files that are served by entry, whole or in part. serve_entry checks the entry
 * against the disk on every request and resolves it to a file, a redirect or a refusal.
 * materialize then opens the file, lets plan_file choose status and headers from its size and the
 * Range header, and streams the body in pieces. Nothing is opened for reading until materialize,
 * so a file may vanish between the two, and materialize answers for that itself.
 */
#include "service/web/file_answers.h"

#include <fcntl.h>

#include <limits>
#include <memory>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/utf8.h"
#include "core/home/web_root.h"
#include "service/web/docs_tree.h"

namespace kiv::web {
namespace {

// The most that is asked for in one read, which bounds the memory a large file takes.
constexpr std::size_t piece_size = 256 * 1024;

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
  const auto parsed = text::parse_unsigned(text);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// Reads [start, start + length) piece by piece; a file that shrank breaks the body off.
http::BodySource file_pieces(os::Fd file, std::uint64_t start, std::uint64_t length) {
  // Shared so that the descriptor stays open as long as the returned function, or a copy of it,
  // lives.
  auto shared = std::make_shared<os::Fd>(std::move(file));
  return [shared, offset = start, left = length]() mutable -> Result<std::optional<std::string>> {
    if (left == 0) return std::nullopt;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size));
    // A read may return less than was asked, so the position advances by what came. With full
    // reads, 600 KiB go out as 256, 256 and 88 KiB, and the next call reports the end.
    std::string piece = KIV_TRY(os::read_from(*shared, offset, want));
    // The content-length has already been promised, so ending normally here would pass off a short
    // body as complete.
    if (piece.empty()) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
    offset += piece.size();
    left -= piece.size();
    return piece;
  };
}

std::string display_name(const Path& path) { return text::utf8_lossy(path.filename().native()); }

// Expired, moved and missing entries all get this one answer, which does not tell the client which
// it was.
http::Response refuse(const ServedEntry& entry, bool head) {
  return text_line(404, fmt::format("NOT_FOUND: served resource {}\n", entry.served_name), head);
}

}  // namespace

// For 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=990-5000" gives 990 to 999 and "bytes=-200"
// gives 800 to 999. A header that is malformed or in another unit is ignored and the whole file
// sent; only a well-formed start or suffix that selects nothing is unsatisfiable.
RangeOutcome apply_range(std::uint64_t length, const std::optional<std::string>& range) {
  if (!range) return WholeFile{};
  const std::string_view value = trim_blank(*range);
  if (!value.starts_with("bytes=")) return WholeFile{};
  const std::string_view set = trim_blank(value.substr(6));
  // Several ranges would need a multipart answer; the whole file is sent instead.
  if (set.find(',') != std::string_view::npos) return WholeFile{};
  const auto dash = set.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  const std::string_view first_text = trim_blank(set.substr(0, dash));
  const std::string_view last_text = trim_blank(set.substr(dash + 1));
  if (!first_text.empty()) {
    const auto first = number(first_text);
    if (!first) return WholeFile{};
    // Also catches an empty file, for which any start is too large, so length - 1 below cannot
    // wrap around.
    if (*first >= length) return Unsatisfiable{};
    if (last_text.empty()) return ByteRange{*first, length - 1};
    const auto last = number(last_text);
    if (!last || *last < *first) return WholeFile{};
    return ByteRange{*first, std::min(*last, length - 1)};
  }
  // No start means a suffix, the last so many bytes. A lone "-" has neither number and is ignored.
  const auto suffix = last_text.empty() ? std::nullopt : number(last_text);
  if (!suffix) return WholeFile{};
  if (length == 0 || *suffix == 0) return Unsatisfiable{};
  // A suffix longer than the file means all of it, still as a range; the test keeps the
  // subtraction from wrapping.
  return ByteRange{*suffix >= length ? 0 : length - *suffix, length - 1};
}

FilePlan plan_file(std::uint64_t length, std::string content_type,
                   const std::optional<std::string>& range) {
  const RangeOutcome outcome = apply_range(length, range);
  if (const auto* part = std::get_if<ByteRange>(&outcome)) {
    // Both ends are inclusive, hence the + 1: 800 to 999 of 1000 is 200 bytes, stated as "bytes
    // 800-999/1000".
    return FilePlan{
        .status = 206,
        .content_type = std::move(content_type),
        .length = part->last - part->first + 1,
        .start = part->first,
        .content_range = fmt::format("bytes {}-{}/{}", part->first, part->last, length)};
  }
  if (std::holds_alternative<Unsatisfiable>(outcome)) {
    // Content-range here gives only the full size, from which the client can form a range that
    // fits.
    return FilePlan{.status = 416,
                    .content_type = std::string(plain_text),
                    .content_range = fmt::format("bytes */{}", length)};
  }
  return FilePlan{.status = 200, .content_type = std::move(content_type), .length = length};
}

http::Headers FilePlan::headers() const {
  http::Headers list{{"content-type", content_type}, {"content-length", fmt::to_string(length)}};
  if (content_range) list.emplace_back("content-range", *content_range);
  return list;
}

http::Response materialize(Resolved resolved, bool head, const std::optional<std::string>& range) {
  // A finished answer goes out as it is; the range applies only to files.
  if (auto* done = std::get_if<http::Response>(&resolved)) return std::move(*done);
  if (const auto* target = std::get_if<ProxyTarget>(&resolved)) {
    return text_line(502,
                     fmt::format("NODE_UNAVAILABLE: {}: this listener has no daemon to proxy "
                                 "through\n",
                                 target->label),
                     head);
  }
  const FileAnswer& file = std::get<FileAnswer>(resolved);
  auto opened = os::open_file(file.path, O_RDONLY | O_CLOEXEC);
  if (!opened && opened.error().kind == ErrorKind::not_found) {
    return text_line(404, fmt::format("NOT_FOUND: served resource {}\n", display_name(file.path)),
                     head);
  }
  if (!opened) return text_line(500, fmt::format("READ_FAIL: {}\n", opened.error()), head);
  // The size is asked of the open descriptor, not of the path, so it belongs to the file that will
  // be read even if another takes its name meanwhile.
  const auto info = os::file_info(*opened);
  if (!info) return text_line(500, fmt::format("READ_FAIL: {}\n", info.error()), head);
  const FilePlan plan = plan_file(info->size, file.content_type, range);
  http::Response answer{.status = plan.status, .headers = plan.headers(), .head = head};
  // HEAD keeps the status and headers that GET would have, the length included.
  if (head || plan.length == 0) {
    answer.body = std::string();
  } else {
    answer.body = file_pieces(*std::move(opened), plan.start, plan.length);
  }
  return answer;
}

Resolved serve_entry(const Home& home, const ServedEntry& entry, std::string_view rest,
                     std::string_view path, const std::optional<std::string>& query, bool head) {
  if (entry.expired_at(os::now_ms())) return refuse(entry, head);
  // The adapter's directory is validated anew and must still be the one the entry points to, so an
  // entry does not outlive a directory that was replaced or linked elsewhere.
  if (entry.adapter) {
    const auto own = home::validate_adapter_web_dir_in(home.adapters_dir(), *entry.adapter);
    const auto real = os::canonical(entry.path);
    if (!own || !real || !same_path(*own, *real)) return refuse(entry, head);
  }
  switch (entry.kind) {
    case ServedKind::file:
      // A single file has nothing below it, so a further path is refused.
      if (!rest.empty() || !os::is_file(entry.path)) return refuse(entry, head);
      return FileAnswer{entry.path, content_type_for(entry.path)};
    case ServedKind::dir:
      if (!os::is_directory(entry.path)) return refuse(entry, head);
      if (!rest.empty()) return planned(entry.path, rest, head);
      // An empty rest becomes index.html in the sanitizer. Without the final slash the browser
      // would resolve the page's relative links one level too high, hence the redirect.
      if (path.ends_with('/')) return planned(entry.path, "", head);
      return redirect_directory(path, query);
    case ServedKind::attachment: {
      if (!rest.empty()) return refuse(entry, head);
      const auto snapshots = os::canonical(serve_snapshots_dir_in(home.root()));
      const auto real = os::canonical(entry.path);
      // Links are resolved on both sides, so an attachment that now leads out of the snapshots
      // directory is refused.
      if (!snapshots || !real || !lies_under(*real, *snapshots) || !os::is_file(*real)) {
        return refuse(entry, head);
      }
      // The type comes from the name it is served under, which may differ from the name on disk.
      return FileAnswer{entry.path, content_type_for(entry.served_name)};
    }
  }
  // Every case above returns, so only a kind without a case of its own arrives here.
  return refuse(entry, head);
}

}  // namespace kiv::web
