// Which of our endpoints lately sent to which node, in identity/trust/recent-outbound.json. What
// that node sends to the endpoint in the next 15 minutes counts as a reply.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/home/home.h"

namespace kiv::trust {

// Best effort: a row that is not saved only makes a reply ask the access rules.
void note_outbound(const Home& home, std::string_view endpoint, std::string_view node,
                   std::uint64_t now_ms);

// Whether what now comes from the node to the endpoint is a reply.
bool classify_inbound(const Home& home, std::string_view endpoint, std::string_view node,
                      std::uint64_t now_ms);

}  // namespace kiv::trust
