/*
 * Keeps a bounded log of served files as JSON lines. Under one lock, append_at adds a line and
 * trims the file; read_at takes no lock and returns only the newest part.
 */
#include "core/mail/helper_fetch_log.h"

#include "base/json/shape.h"
#include "base/os/file_lock.h"
#include "core/mail/line_file.h"

namespace kiv::mail {

const json::Shape<HelperLine>& shape_of(json::For<HelperLine>) {
  static const json::Shape<HelperLine> shape{
      json::required("msg_id", &HelperLine::msg_id),
      json::required("path", &HelperLine::path),
      json::required("url", &HelperLine::url),
      json::required("at_ms", &HelperLine::at_ms),
  };
  return shape;
}

namespace helperline {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t lines_kept = 256;
constexpr std::size_t lines_read = 64;

Path log_file(const home::Perch& perch) { return perch.dir() / "helper-fetch.jsonl"; }

}  // namespace

Result<> append_at(const home::Perch& perch, const HelperLine& line) {
  // Held until return, so that no other process appends through here while the file is being
  // trimmed, when its line could be lost.
  const auto lock =
      KIV_TRY(os::FileLock::acquire(perch.dir() / ".helper-fetch.lock", {.deadline = 30s}));
  KIV_TRY(append_lines(log_file(perch), json::write(line) + '\n'));
  return keep_newest_lines(log_file(perch), lines_kept);
}

std::vector<HelperLine> read_at(const home::Perch& perch) {
  auto lines = read_json_lines<HelperLine>(log_file(perch));
  // With 70 readable lines the first 6 go; without the size check, a shorter list would put the
  // end of the range before its beginning.
  if (lines.size() > lines_read) lines.erase(lines.begin(), lines.end() - lines_read);
  return lines;
}

}  // namespace helperline
}  // namespace kiv::mail
