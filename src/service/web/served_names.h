// The public face of a served resource: which names may be served, how a typed lifetime reads,
// and the URLs that commands print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/result.h"
#include "service/web/registry.h"

namespace kiv::web {

bool valid_name(std::string_view name);

// "30s", "10m", "2h", "7d". The error is a text to print.
Result<std::uint64_t, std::string> parse_ttl_ms(std::string_view text);

// Keeps the unreserved characters of a URL; every other byte becomes %XX.
std::string encode_url_segment(std::string_view text);

// "http://localhost:<port>/<label in lower case>", without a trailing slash.
std::string node_url(std::string_view label, std::uint16_t port);
std::string entry_url(std::string_view label, std::uint16_t port, const ServedEntry& entry);
// Only for an entry that has a short alias.
std::optional<std::string> alias_url(std::string_view label, std::uint16_t port,
                                     const ServedEntry& entry);

// "notes.txt" and 2 give "notes~2.txt"; ".profile" and 1 give ".profile~1".
std::string numbered_name(std::string_view requested, std::uint64_t number);
// The number of a numbered form of `requested`, written without a leading zero.
std::optional<std::uint64_t> number_of(std::string_view name, std::string_view requested);

}  // namespace kiv::web
