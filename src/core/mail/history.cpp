/*
 * Appends text entries to the two logs of a perch. Records and digest entries share one helper,
 * which composes the block, makes the folder and appends. A context entry is first written as a
 * JSON object and then takes the digest path.
 */
#include "core/mail/history.h"

#include <tuple>

#include "base/json/json.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/fit.h"

namespace kiv::mail::history {
namespace {

constexpr std::size_t summary_length = 200;

Result<std::size_t> append_entry(const Path& log, std::string_view text) {
  // The size returned is that of the composed entry, so "abc" counts as 4 bytes.
  const std::string entry = os::compose_block(text);
  KIV_TRY(os::create_parent_directories(log));
  KIV_TRY(os::append_file(log, entry));
  return entry.size();
}

}  // namespace

Result<std::size_t> append_record(const home::Perch& perch, std::string_view text) {
  return append_entry(history_log_at(perch), text);
}

Result<std::size_t> append_digest_entry(const home::Perch& perch, std::string_view text) {
  return append_entry(digest_log_at(perch), text);
}

Result<std::size_t> append_context_entry(const home::Perch& perch, std::string_view context_kind,
                                         std::string_view body, std::string_view ts) {
  // Writing JSON escapes the line feeds in the body, which keeps the entry on one line.
  const json::Object entry{{"context_kind", context_kind}, {"body", body}, {"ts", ts}};
  return append_digest_entry(perch, json::write(entry));
}

void record_context_injection(const home::Perch& perch, std::string_view source,
                              std::string_view text) {
  // Collapsing comes before the cut, so that runs of blanks do not use up the 200.
  const std::string summary = text::ellipsize(text::collapse_whitespace(text), summary_length);
  std::ignore = append_context_entry(perch, source, summary, os::system_clock().now_rfc3339());
}

}  // namespace kiv::mail::history
