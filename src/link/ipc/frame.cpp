#include "link/ipc/frame.h"

#include <endian.h>

#include <cstring>

#include "base/json/shape.h"

namespace kiv::ipc {

std::string Frame::open(std::string_view kind) {
  static_assert(protocol_version == 1);
  std::string bytes;
  bytes.reserve(160);  // Holds a keystroke's frame.
  bytes.append(frame_prefix_size, '\0');
  bytes.append(R"({"protocol_version":1,"kind":)").append(json::quote(kind));
  bytes.append(R"(,"payload":)");
  return bytes;
}

void Frame::close(std::string bytes) {
  bytes += '}';
  const std::uint32_t prefix = htobe32(bytes.size() - frame_prefix_size);
  std::memcpy(bytes.data(), &prefix, sizeof prefix);
  bytes_ = std::make_shared<const std::string>(std::move(bytes));
}

std::size_t announced_size(std::string_view frame) {
  std::uint32_t prefix = 0;
  frame.copy(reinterpret_cast<char*>(&prefix), sizeof prefix);
  return be32toh(prefix);
}

const json::Shape<Envelope>& shape_of(json::For<Envelope>) {
  static const json::Shape<Envelope> shape{
      json::required("protocol_version", &Envelope::protocol_version),
      json::required("kind", &Envelope::kind),
      json::defaulted("payload", &Envelope::payload),
  };
  return shape;
}

}  // namespace kiv::ipc
