/*
 * Works out the URL parts under which this node's documentation is reached: its host label and the
 * port of its web server. node_and_port asks the running daemon first and falls back to the
 * environment and the settings only when no daemon answers.
 */
#include "service/web/local_url.h"

#include "base/os/environment.h"
#include "base/text/ascii.h"
#include "base/text/escape.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "core/home/daemon_config.h"
#include "core/trust/host_label.h"
#include "link/ipc/socket_names.h"
#include "service/web/serve_control.h"

namespace kiv::web {

// With 6000 configured, "8080" in the environment gives 8080 and "0" gives 6000; with nothing
// configured, "0" gives 5474.
std::uint16_t resolve_docs_port(std::optional<std::uint16_t> configured,
                                std::optional<std::string_view> environment) {
  const auto chosen = text::parse_unsigned<std::uint16_t>(text::trim(environment.value_or("")));
  return chosen && *chosen != 0 ? *chosen : configured.value_or(default_docs_port);
}

std::string docs_url(std::string_view node_label, std::uint16_t port) {
  return fmt::format("http://localhost:{}/{}/docs/", port,
                     text::percent_encode(text::ascii_lower(node_label)));
}

Result<NodeAndPort> node_and_port(const Home& home) {
  auto node = trust::os_hostname();
  if (!node) {
    return fail(
        "SERVE_NODE_UNKNOWN: cannot construct a node-prefixed URL without this node's label");
  }
  // The running daemon knows the port it holds; the settings say only what it will try.
  const auto bound = docs_port(ipc::seed_socket_name(home));
  if (bound) return NodeAndPort{*std::move(node), *bound};
  // Only a missing or refusing socket means that no daemon runs. Any other error is reported,
  // since a guessed port could be wrong.
  const ErrorKind why = bound.error().kind;
  if (why != ErrorKind::not_found && why != ErrorKind::connection_refused) {
    return fail("DOCS_PORT_DISCOVERY_FAILED: {}", bound.error());
  }
  const auto configured = home::DaemonConfig::load(home).docs_port;
  return NodeAndPort{*std::move(node), resolve_docs_port(configured, os::env("KIV_DOCS_PORT"))};
}

}  // namespace kiv::web
