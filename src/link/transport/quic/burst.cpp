#include "link/transport/quic/burst.h"

#include "base/text/bytes.h"

namespace kiv::transport {

void Burst::add(const Route& route, std::size_t size) {
  if (size > packet_size_ || route != route_) send();
  if (begin_ == end_) {
    route_ = route;
    packet_size_ = size;
  }
  end_ += size;
  // A shorter one can go along, as the last.
  if (size < packet_size_) send();
}

void Burst::send() {
  if (begin_ == end_) return;
  route_.path->send(route_, ByteView(&buffer_[begin_], end_ - begin_).chars(), packet_size_);
  begin_ = end_;
}

}  // namespace kiv::transport
