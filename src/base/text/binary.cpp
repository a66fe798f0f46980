/*
 * Takes length-prefixed fields off the front of rest_: field reads a u32 length, raw cuts that
 * many bytes as a borrowed view, and text_field copies them once they pass as UTF-8.
 */
#include "base/text/binary.h"

#include "base/text/utf8.h"

namespace kiv::text {

Result<std::string_view> ByteReader::field(std::size_t limit) {
  const std::size_t size = KIV_TRY(u32());
  if (size > limit) return fail(ErrorKind::invalid_data, "field length out of range");
  return raw(size);
}

Result<std::string> ByteReader::text_field(std::string_view what, std::size_t limit) {
  const std::string_view bytes = KIV_TRY(field(limit));
  if (!is_valid_utf8(bytes)) return fail(ErrorKind::invalid_data, "{} not utf-8", what);
  return std::string(bytes);
}

Result<std::string_view> ByteReader::raw(std::size_t size) {
  // Tested before rest_ moves: with 3 bytes left, raw(4) fails and consumes none.
  if (size > rest_.size()) return fail(ErrorKind::unexpected_eof, "frame truncated");
  const std::string_view bytes = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return bytes;
}

}  // namespace kiv::text
