#include "link/transport/spare_chunks.h"

#include "base/os/channel.h"
#include "link/transport/stream.h"

namespace kiv::transport {
namespace {

// Never destroyed: a packet loop may still run while the process exits.
os::Channel<std::string>& spares() {
  static auto* const channel = new os::Channel<std::string>(32);
  return *channel;
}

}  // namespace

std::string spare_chunk() {
  auto spare = spares().receive(os::Instant{});
  std::string chunk = spare ? *std::move(spare) : std::string();
  chunk.clear();
  chunk.reserve(max_chunk);
  return chunk;
}

void recycle_chunk(std::string chunk) {
  if (chunk.capacity() >= max_chunk) spares().offer(std::move(chunk));
}

}  // namespace kiv::transport
