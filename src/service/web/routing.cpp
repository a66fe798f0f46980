/*
 * Decides what a request path means and returns a response, a file to send or a peer to proxy to,
 * sending nothing itself. The first segment picks between this node, another member and the
 * documentation tree; for this node the second picks the facet. Paths are split while still
 * percent-encoded and decoded one segment at a time, so an encoded slash cannot act as a
 * separator. The sanitized form serves to compare names and to refuse bad paths. The serving
 * registry is read only for the facets that need it.
 */
#include "service/web/routing.h"

#include "base/os/file.h"
#include "base/text/ascii.h"
#include "core/peer/snapshots.h"
#include "core/protocol/web_names.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "service/web/docs_tree.h"
#include "service/web/file_answers.h"
#include "service/web/served_names.h"

namespace kiv::web {
namespace {

// Both views point into the text that was split and last only as long as it does.
struct Split {
  std::string_view head;
  std::string_view tail;  // Empty when there was no slash.
  // Tells "node" from "node/", which both leave the tail empty.
  bool had_slash = false;
};

// Cuts at the first slash only: "f/site/x" gives "f" and "site/x".
Split split_first(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, slash), text.substr(slash + 1), true};
}

// Drops every leading slash, so "//node/docs/" is routed like "/node/docs/". Slashes at the end
// stay, since they decide between a page and a redirect.
std::string_view strip_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

http::Response facet_not_found(std::string_view facet, bool head) {
  return text_line(404, fmt::format("FACET_NOT_FOUND: {}\n", facet), head);
}

// For the facets that the router knows by name but does not serve, here or through a peer.
http::Response facet_unavailable(std::string_view facet, bool head) {
  return text_line(404, fmt::format("FACET_UNAVAILABLE: {}\n", facet), head);
}

// A registry that fails to load becomes a 500 and `then` is not called. The registry lives only
// for this call, so the result must not point into it.
Resolved with_registry(const Home& home, bool head,
                       const std::function<Resolved(const ServingRegistry&)>& then) {
  auto registry = registry_at(home);
  if (!registry) return text_line(500, registry.error(), head);
  return then(*registry);
}

// /<this node>/<facet>/<tail>
Resolved this_node_facet(const Home& home, const Path& docs_root, std::string_view facet,
                         std::string_view tail, const WebRequest& request) {
  const bool head = request.head;
  if (facet == "bin" || facet == "install") return facet_unavailable(facet, head);
  if (facet == "docs") {
    if (!tail.empty()) return planned(docs_root, tail, head);
    // The tail is empty for both "/node/docs" and "/node/docs/", so the raw path has to tell them
    // apart. The first is redirected to the second, without which relative links in the index
    // would resolve one level too high.
    if (request.path.ends_with('/')) return planned(docs_root, "", head);
    return redirect_directory(request.path, request.query);
  }
  if (facet == "m") {
    if (tail.empty()) return facet_not_found(facet, head);
    return message_page(home, tail, request.query, head);
  }
  if (facet == "a" || facet == "f") {
    if (tail.empty()) return facet_not_found(facet, head);
    return with_registry(home, head, [&](const ServingRegistry& registry) -> Resolved {
      if (facet == "a")
        return adapter_page(home, registry, tail, request.path, request.query, head);
      return reference_page(home, registry, tail, request.path, request.query, head);
    });
  }
  // Any other name can only be a short alias. The fixed facets were tried first, so an alias with
  // one of their names would never be reached. Case counts here, unlike in the node's label.
  return with_registry(home, head, [&](const ServingRegistry& registry) -> Resolved {
    for (const ServedEntry& entry : registry.entries) {
      if (entry.short_alias && entry.served_name == facet) {
        return serve_entry(home, entry, tail, request.path, request.query, head);
      }
    }
    return facet_not_found(facet, head);
  });
}

// Refuses what is wrong whichever peer it is, and leaves the rest to the peer.
Resolved peer_arm(std::string label, std::string node, std::string_view tail, bool head) {
  if (tail.empty()) return ProxyTarget{std::move(label), std::move(node)};
  const Split split = split_first(tail);
  const auto facet = route_segment(split.head);
  if (!facet) return text_line(400, "BAD_PATH: expected one facet segment\n", head);
  if ((*facet == "a" || *facet == "f" || *facet == "m") && split.tail.empty()) {
    return facet_not_found(*facet, head);
  }
  if (*facet == "bin" || *facet == "install") return facet_unavailable(*facet, head);
  // An unfamiliar facet may be a short alias over there, which this node cannot know, so it is
  // passed on and not refused.
  return ProxyTarget{std::move(label), std::move(node)};
}

// A first segment that names no member leads into the documentation tree. Where the tree has no
// folder of that name, the path meant a node, and the answer says that none is known by it, whether
// or not a tree has landed.
Resolved beyond_the_members(const Path& docs_root, std::string_view first, std::string_view path,
                            bool bare, bool head) {
  // A single segment such as "/favicon.ico" goes to the tree even when nothing is there. With more
  // segments the folder decides: "/guide/gone.html" is a missing page if "guide" exists, otherwise
  // a missing node.
  if (bare || os::is_directory(docs_root / first)) return serve_path(docs_root, path, head);
  const std::string shown = sanitize_request_path(path).value_or(std::string(path));
  return text_line(
      404, fmt::format("NOT_FOUND: /{} (no node that this one knows is named {})\n", shown, first),
      head);
}

}  // namespace

// Turns a load error into a finished line of text, which with_registry sends as the body of its
// 500.
Result<ServingRegistry, std::string> registry_at(const Home& home) {
  const Path file = serving_registry_file_in(home.root());
  auto registry = ServingRegistry::load_at(file);
  if (!registry) {
    return std::unexpected(
        fmt::format("SERVING_REGISTRY_LOAD_FAIL: {}: {}\n", file, registry.error()));
  }
  return *std::move(registry);
}

// Gives the member's public key, not its label. Subnets are tried in stored order and the first
// match wins, so a label used in two of them leads to the earlier one.
std::optional<std::string> known_subnet_node(const Home& home, std::string_view label) {
  const auto subnets = trust::SubnetStore::load(home);
  const auto roster = trust::RosterStore::load(home);
  for (const trust::SubnetRecord& subnet : subnets.subnets) {
    const auto snapshot = peer::load_registry_snapshot(home, subnet.name);
    for (const trust::RosterEntry& member : roster.members) {
      if (member.subnet != subnet.name.str() ||
          roster.is_tombstoned(member.subnet, member.pubkey_hex)) {
        continue;
      }
      // The roster's label is only the fallback. Where the subnet's snapshot has a label for the
      // same key, that one replaces it, and the roster's label no longer matches for this member.
      std::string_view known = member.label;
      if (snapshot) {
        const auto labelled = snapshot->node_labels.find(member.pubkey_hex);
        if (labelled != snapshot->node_labels.end()) known = labelled->second.label;
      }
      if (text::equals_ignoring_ascii_case(known, label)) return member.pubkey_hex;
    }
  }
  return std::nullopt;
}

// The first subnet whose snapshot lists the endpoint decides, and within it the first row. Subnets
// without a snapshot are passed over.
std::optional<std::string> node_hosting_endpoint(const Home& home, std::string_view endpoint_id) {
  for (const trust::SubnetRecord& subnet : trust::SubnetStore::load(home).subnets) {
    const auto snapshot = peer::load_registry_snapshot(home, subnet.name);
    if (!snapshot) continue;
    const auto rows = snapshot->instances(endpoint_id);
    if (!rows.empty()) return rows.front().node.str();
  }
  return std::nullopt;
}

// Only looks up: it neither serves the entry nor checks its lifetime, and a registry that cannot
// be read gives the same empty answer as no match.
std::optional<ServedEntry> served_entry(const Home& home, std::string_view node_label,
                                        std::string_view path) {
  const auto sanitized = sanitize_request_path(path);
  if (!sanitized) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : Path(*sanitized)) {
    // Dropping empty and "." parts makes "/node/f/site" and "/node/f/site/" the same three parts.
    if (!part.native().empty() && part.native() != ".") parts.push_back(part.native());
  }
  if (parts.size() < 2 || !text::equals_ignoring_ascii_case(parts[0], node_label)) {
    return std::nullopt;
  }
  const auto registry = registry_at(home);
  if (!registry) return std::nullopt;
  const std::string& facet = parts[1];
  if (facet == "m" || facet == "bin" || facet == "docs" || facet == "install") return std::nullopt;
  for (const ServedEntry& entry : registry->entries) {
    if (facet == "f" && parts.size() > 2 && entry.served_name == parts[2]) return entry;
    if (facet == "a" && parts.size() > 2 && entry.adapter == parts[2]) return entry;
    // Excluding f and a keeps "/node/f" without a name from matching an alias that is called "f".
    if (facet != "f" && facet != "a" && entry.short_alias && entry.served_name == facet) {
      return entry;
    }
  }
  return std::nullopt;
}

Resolved resolve_path(const Home& home, const Path& docs_root, std::string_view node_label,
                      const WebRequest& request) {
  const bool head = request.head;
  if (request.path == "/") return redirect_node(node_label, request.query);
  const std::string_view rest = strip_slashes(request.path);
  const Split first = split_first(rest);
  const auto sanitized = sanitize_request_path(request.path);
  if (!sanitized) {
    // A rejected path has no sanitized first segment, so the raw one is decoded by itself.
    // "/node/../x" is thus answered as this node's bad path, while others are left to the tree.
    const auto segment = route_segment(first.head);
    if (segment && text::equals_ignoring_ascii_case(*segment, node_label) &&
        !protocol::is_reserved_web_facet(*segment)) {
      return text_line(400, "BAD_PATH: rejected by the docs-root sanitizer\n", head);
    }
    return serve_path(docs_root, request.path, head);
  }
  const std::string_view sanitized_view = *sanitized;
  const std::string f(
      sanitized_view.substr(0, std::min(sanitized_view.find('/'), sanitized_view.size())));
  // Reserved names go to the tree before any label is compared, so "/docs/x" is a page there even
  // if a node is called "docs".
  if (protocol::is_reserved_web_facet(f)) return serve_path(docs_root, request.path, head);
  // One segment and no slash after it: true for "/node", false for "/node/".
  const bool bare = !first.had_slash && route_segment(rest).has_value();
  if (text::equals_ignoring_ascii_case(f, node_label)) {
    if (bare) return redirect_node(node_label, request.query);
    // "/node%2Fdocs/" gets this far because its sanitized form begins with "node", but its raw
    // head is not a single segment.
    if (!route_segment(first.head)) {
      return text_line(400, "BAD_PATH: expected one node segment\n", head);
    }
    if (first.tail.empty()) {
      return redirect(fmt::format("/{}/docs/", encode_url_segment(text::ascii_lower(node_label))),
                      request.query);
    }
    const Split facet = split_first(first.tail);
    const auto decoded = route_segment(facet.head);
    if (!decoded) return text_line(400, "BAD_PATH: expected one facet segment\n", head);
    return this_node_facet(home, docs_root, *decoded, facet.tail, request);
  }
  // A file at the top of the tree wins over a member of the same name, though not over this node's
  // own label, which was matched above.
  if (bare && os::is_file(docs_root / f)) return serve_path(docs_root, request.path, head);
  auto node = known_subnet_node(home, f);
  if (!node) return beyond_the_members(docs_root, f, request.path, bare, head);
  if (bare) return redirect_node(f, request.query);
  return peer_arm(f, *std::move(node), first.tail, head);
}

}  // namespace kiv::web
