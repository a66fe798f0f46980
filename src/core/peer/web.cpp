/*
 * Maps the kinds of WebRecord to JSON objects told apart by `kind`, with a static table that is
 * built on the first call and returned by reference.
 */
#include "core/peer/web.h"

#include "base/json/shape.h"

namespace kiv::peer {

// An optional member is left out when empty, and null reads as absent. A defaulted one may be
// missing, but is written even at its default and refuses null: {"kind":"web","path":"x"} is
// written again with "head":false. WebDone has no members, so its tag is the whole line.
const json::Tagged<WebRecord>& shape_of(json::For<WebRecord>) {
  using R = WebRecord;
  // clang-format off
  static const json::Tagged<R> shape{"WebRecord", "kind", {
      json::when<R::Web>("web", {
          json::required("path", &R::Web::path),
          json::optional("query", &R::Web::query),
          json::defaulted("head", &R::Web::head),
          json::optional("range", &R::Web::range)}),
      json::when<R::ServeFor>("serve_for", {
          json::required("path", &R::ServeFor::path),
          json::required("audience", &R::ServeFor::audience),
          json::required("ttl_ms", &R::ServeFor::ttl_ms),
          json::optional("origin", &R::ServeFor::origin)}),
      json::when<R::ServeForReply>("serve_for_reply", {
          json::required("url", &R::ServeForReply::url),
          json::required("served_name", &R::ServeForReply::served_name)}),
      json::when<R::WebReply>("web_reply", {
          json::required("status", &R::WebReply::status),
          json::required("headers", &R::WebReply::headers)}),
      json::when<R::WebChunk>("web_chunk", {json::required("data_b64", &R::WebChunk::data_b64)}),
      json::when<R::WebDone>("web_done"),
      json::when<R::WebErr>("web_err", {
          json::required("message", &R::WebErr::message),
          json::defaulted("refused", &R::WebErr::refused)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::peer
