/*
 * Turns dispatch results into JSON lines and back. Both append_at and read_all_at go through the
 * two shapes, so a changed key or status name would make lines already on disk unreadable.
 */
#include "core/mail/dispatch_results.h"

#include "base/json/shape.h"
#include "core/mail/line_file.h"

namespace kiv::mail {

const json::Keyed<DispatchStatus>& dispatch_status::shape_of(json::For<DispatchStatus>) {
  // A status without fields is written as a bare string, one with fields as an object under its
  // name: NotDelivered{-1} becomes {"not_delivered":{"code":-1}}.
  static const json::Keyed<DispatchStatus> shape{
      json::when<Delivered>("delivered"),
      json::when<NoPerch>("no_perch"),
      json::when<NotDelivered>("not_delivered", {json::required("code", &NotDelivered::code)}),
      json::when<SealMinted>("seal_minted"),
      json::when<SealRefused>("seal_refused", {json::required("reason", &SealRefused::reason)}),
  };
  return shape;
}

const json::Shape<DispatchResult>& shape_of(json::For<DispatchResult>) {
  static const json::Shape<DispatchResult> shape{
      json::required("from", &DispatchResult::from),
      json::optional("target", &DispatchResult::target),
      json::required("status", &DispatchResult::status),
      json::required("at_ms", &DispatchResult::at_ms),
  };
  return shape;
}

namespace dispatchresults {
namespace {

Path log_file(const home::Perch& perch) { return perch.dir() / "dispatch-results.jsonl"; }

}  // namespace

Result<> append_at(const home::Perch& perch, std::span<const DispatchResult> results) {
  if (results.empty()) return {};
  // The whole batch is handed to append_lines in one call, each result ending in its own newline,
  // so five results are one append.
  std::string lines;
  for (const DispatchResult& result : results) lines += json::write(result) + '\n';
  KIV_TRY(os::create_directories(perch.dir()));
  return append_lines(log_file(perch), lines);
}

std::vector<DispatchResult> read_all_at(const home::Perch& perch) {
  return read_json_lines<DispatchResult>(log_file(perch));
}

}  // namespace dispatchresults
}  // namespace kiv::mail
