#include "base/text/binary.h"

namespace kiv::text {

Result<std::string_view> ByteReader::field(std::size_t limit) {
  const std::size_t size = KIV_TRY(u32());
  if (size > limit) return fail(ErrorKind::invalid_data, "field length out of range");
  return raw(size);
}

Result<std::string_view> ByteReader::raw(std::size_t size) {
  if (size > rest_.size()) return fail(ErrorKind::unexpected_eof, "frame truncated");
  const std::string_view bytes = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return bytes;
}

}  // namespace kiv::text
