// Where this node's pages are found on the local HTTP server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::web {

inline constexpr std::uint16_t default_docs_port = 5474;

// `environment` is the text of KIV_DOCS_PORT. It wins when it names a port other than 0.
std::uint16_t resolve_docs_port(std::optional<std::uint16_t> configured,
                                std::optional<std::string_view> environment);

std::string docs_url(std::string_view node_label, std::uint16_t port);

struct NodeAndPort {
  std::string node;  // Its label.
  std::uint16_t port = 0;
};

// The error's text is a whole verdict line.
Result<NodeAndPort> node_and_port(const Home& home);

}  // namespace kiv::web
