// The node-prefixed URL space of the local web server. The first segment names a node by its
// label, the second a facet of that node: /<label>/docs/, /<label>/f/<name>, /<label>/m/<id>,
// /<label>/a/<adapter>/ and short aliases. A path for another member of this node's subnets is
// proxied to it; anything else is a path of the documentation tree.
//
// Every request reads what it needs afresh from files, so a change is seen by the next one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "service/web/answers.h"
#include "service/web/registry.h"

namespace kiv::web {

struct WebRequest {
  std::string_view path;  // Raw, still percent-encoded.
  std::optional<std::string> query;
  bool head = false;
};

Resolved resolve_path(const Home& home, const Path& docs_root, std::string_view node_label,
                      const WebRequest& request);

// The member of this node's subnets that carries the label, in any ASCII case.
std::optional<std::string> known_subnet_node(const Home& home, std::string_view label);
// The node that hosts an endpoint, by the subnets' registries.
std::optional<std::string> node_hosting_endpoint(const Home& home, std::string_view endpoint_id);
// Which entry a node-prefixed path names, expired or not.
std::optional<ServedEntry> served_entry(const Home& home, std::string_view node_label,
                                        std::string_view path);

// The serving registry of one request, or the text of a 500.
Result<ServingRegistry, std::string> registry_at(const Home& home);

// The message and adapter facets.
Resolved message_page(const Home& home, std::string_view tail,
                      const std::optional<std::string>& query, bool head);
Resolved adapter_page(const Home& home, const ServingRegistry& registry, std::string_view tail,
                      std::string_view path, const std::optional<std::string>& query, bool head);
Resolved reference_page(const Home& home, const ServingRegistry& registry, std::string_view tail,
                        std::string_view path, const std::optional<std::string>& query, bool head);

}  // namespace kiv::web
