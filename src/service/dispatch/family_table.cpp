/*
 * Sends a server's replies over the broker connection it was given, and keeps the one server of
 * each family.
 */
#include "service/dispatch/family_table.h"

#include <stdexcept>
#include <utility>

namespace kiv::dispatch {

Result<> InboundStream::send(std::string_view bytes) const {
  KIV_TRY(broker.net_stream_send(stream_id, bytes));
  return {};
}

Result<> InboundStream::finish(std::string_view bytes) const {
  KIV_TRY(broker.net_stream_send(stream_id, bytes, std::nullopt, /*finish=*/true));
  return {};
}

void FamilyTable::on(StreamFamily family, Server server) {
  // A refused emplace leaves the first server in place.
  if (!servers_.emplace(family, std::move(server)).second) {
    throw std::logic_error(fmt::format("two servers for {}", family_name(family)));
  }
}

const Server* FamilyTable::find(StreamFamily family) const {
  const auto found = servers_.find(family);
  // Map nodes do not move, so the pointer survives later calls of `on`.
  return found == servers_.end() ? nullptr : &found->second;
}

}  // namespace kiv::dispatch
