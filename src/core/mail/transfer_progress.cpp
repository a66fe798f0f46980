/*
 * Saves the state of one transfer as compact JSON, in a file named after the transfer's id and
 * side.
 */
#include "core/mail/transfer_progress.h"

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace kiv::mail {

const json::Shape<XferProgress>& shape_of(json::For<XferProgress>) {
  // Static, because callers get a reference to it. The order here is the order of the keys in the
  // file.
  static const json::Shape<XferProgress> shape{
      json::required("xfer_id", &XferProgress::xfer_id),
      json::required("path", &XferProgress::path),
      json::required("bytes_done", &XferProgress::bytes_done),
      json::required("bytes_total", &XferProgress::bytes_total),
      json::required("state", &XferProgress::state),
  };
  return shape;
}

namespace {

// Any text will do as the id.
Path progress_path(const Path& directory, std::string_view xfer_id, XferSide side) {
  std::string stem;
  // Goes by code point, so a letter of several bytes becomes one underscore. Dots and slashes are
  // replaced too, which keeps the file inside the directory.
  for (const char32_t c : text::Scalars(xfer_id)) {
    stem += text::is_ascii_alnum(c) || c == '-' ? static_cast<char>(c) : '_';
  }
  return directory / fmt::format("{}.{}.json", stem, side == XferSide::recv ? "recv" : "send");
}

}  // namespace

Result<> write_progress_at(const Path& directory, XferSide side, const XferProgress& progress) {
  const Path file = progress_path(directory, progress.xfer_id, side);
  return json::save_store({.path = file, .layout = json::Layout::compact}, progress);
}

}  // namespace kiv::mail
