/*
 * Maps the kinds of SyncRecord to JSON objects told apart by `kind`, through a static table that
 * is built on the first call and returned by reference from then on.
 */
#include "core/peer/sync.h"

#include "base/json/shape.h"

namespace kiv::peer {

// Members are written in the order listed here. All are required, so empty lists and maps are
// still sent: a request without `have_tips` is refused, one with {} is read.
const json::Tagged<SyncRecord>& shape_of(json::For<SyncRecord>) {
  using R = SyncRecord;
  // clang-format off
  static const json::Tagged<R> shape{"SyncRecord", "kind", {
      json::when<R::Request>("request", {
          json::required("sync_id", &R::Request::sync_id),
          json::required("refs", &R::Request::refs),
          json::required("have_tips", &R::Request::have_tips)}),
      json::when<R::Deny>("deny", {
          json::required("sync_id", &R::Deny::sync_id),
          json::required("refs", &R::Deny::refs),
          json::required("message", &R::Deny::message)}),
      json::when<R::Chunk>("chunk", {
          json::required("sync_id", &R::Chunk::sync_id),
          json::required("offset", &R::Chunk::offset),
          json::required("data_b64", &R::Chunk::data_b64)}),
      json::when<R::Done>("done", {
          json::required("sync_id", &R::Done::sync_id),
          json::required("total", &R::Done::total),
          json::required("refs", &R::Done::refs)}),
      json::when<R::Err>("err", {
          json::required("sync_id", &R::Err::sync_id),
          json::required("message", &R::Err::message)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
