/*
 * Maps the kinds of UpdRecord to JSON objects told apart by `kind`. The table is a function's
 * static, built on the first call and shared by later ones, and the same entries serve for writing
 * a line and for reading it.
 */
#include "core/peer/update.h"

#include "base/json/shape.h"

namespace kiv::peer {

// The words and the order of members are the wire format, so renaming or moving an entry changes
// the lines sent. In `status` the optional members are left out when empty: a Status with just the
// id "u" becomes {"kind":"status","upd_id":"u"}. One that is present must still have the right
// type, so a `staged_version` of "7" is refused.
const json::Tagged<UpdRecord>& shape_of(json::For<UpdRecord>) {
  using R = UpdRecord;
  // clang-format off
  static const json::Tagged<R> shape{"UpdRecord", "kind", {
      json::when<R::Query>("query", {
          json::required("upd_id", &R::Query::upd_id),
          json::required("current_version", &R::Query::current_version),
          json::required("channel", &R::Query::channel)}),
      json::when<R::Offer>("offer", {
          json::required("upd_id", &R::Offer::upd_id),
          json::required("metadata_json", &R::Offer::metadata_json),
          json::required("signature_hex", &R::Offer::signature_hex)}),
      json::when<R::UpToDate>("up_to_date", {json::required("upd_id", &R::UpToDate::upd_id)}),
      json::when<R::Fetch>("fetch", {json::required("upd_id", &R::Fetch::upd_id)}),
      json::when<R::FetchArtifact>("fetch_artifact", {
          json::required("upd_id", &R::FetchArtifact::upd_id),
          json::required("platform", &R::FetchArtifact::platform)}),
      json::when<R::StatusQuery>("status_query", {
          json::required("upd_id", &R::StatusQuery::upd_id)}),
      json::when<R::Status>("status", {
          json::required("upd_id", &R::Status::upd_id),
          json::optional("channel", &R::Status::channel),
          json::optional("staged_version", &R::Status::staged_version),
          json::optional("applied_version", &R::Status::applied_version),
          json::optional("last_outcome", &R::Status::last_outcome)}),
      json::when<R::Chunk>("chunk", {
          json::required("upd_id", &R::Chunk::upd_id),
          json::required("offset", &R::Chunk::offset),
          json::required("data_b64", &R::Chunk::data_b64)}),
      json::when<R::Done>("done", {
          json::required("upd_id", &R::Done::upd_id),
          json::required("total", &R::Done::total)}),
      json::when<R::Err>("err", {
          json::required("upd_id", &R::Err::upd_id),
          json::required("message", &R::Err::message)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
