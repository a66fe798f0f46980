/*
 * Puts the serve control on the seed socket, reconciles the registry, and then starts the local
 * web server under the host's name. The control is registered before any step that can fail, so it
 * stays in place even when null is returned. A missing host name or a server that does not start
 * ends in null, while a failed reconcile or a reserved host name is only reported.
 */
#include "app/daemon/web_serving.h"

#include "base/os/clock.h"
#include "base/os/environment.h"
#include "base/os/output.h"
#include "core/home/daemon_config.h"
#include "core/protocol/web_names.h"
#include "core/trust/host_label.h"
#include "link/ipc/socket_names.h"
#include "service/web/local_url.h"
#include "service/web/proxy.h"
#include "service/web/serve_control.h"

namespace kiv::daemon {
namespace {

void reconcile_at_start(const Home& home) {
  // Sent as an ordinary serve request, but applied directly, without going through the socket.
  const auto reconciled =
      web::apply_at(home, web::ServeRequest{web::ServeRequest::Reconcile{}}, os::now_ms());
  if (!reconciled) os::report("SERVE_RECONCILE_FAIL: {}", reconciled.error());
}

// Each proxied request runs on its connection's own thread, with a broker connection of its own.
web::ProxyFetch proxy_through(const Home& home) {
  // The home and the socket's name are captured by value, because the server keeps this function
  // after `home`, a reference here, may have gone. The name is worked out once, not for each
  // request.
  return [home, socket = ipc::broker_socket_name(home)](const web::ProxyTarget& target,
                                                        const web::ProxyRequest& request) {
    return web::fetch_via_peer(socket, home, target, request);
  };
}

}  // namespace

std::unique_ptr<web::LocalServer> start_web_serving(const Home& home, broker::SeedServer& seed) {
  // Captures a copy of the home, since the handler outlives this call.
  seed.on(web::serve_request_kind, [home](ipc::Envelope& envelope) -> Result<ipc::Frame> {
    return ipc::Frame(web::serve_result_kind, web::handle(envelope.payload, home));
  });
  reconcile_at_start(home);
  const auto label = trust::os_hostname();
  if (!label) {
    os::report(
        "WEB_NODE_UNKNOWN: cannot construct node-prefixed URLs; HTTP serving unavailable this run "
        "(daemon continues)");
    return nullptr;
  }
  // A collision makes URLs ambiguous but does not stop the server, so there is no return here.
  if (protocol::is_reserved_web_facet(*label)) {
    os::report(
        "WEB_NODE_RESERVED:{}: hostname collides with a reserved HTTP facet; node-prefixed URLs "
        "are ambiguous (daemon continues)",
        *label);
  }
  const std::uint16_t port =
      web::resolve_docs_port(home::DaemonConfig::load(home).docs_port, os::env("KIV_DOCS_PORT"));
  auto server = web::LocalServer::start({.home = home,
                                         .docs_root = home / "docs",
                                         .node_label = *label,
                                         .port = port,
                                         .proxy = proxy_through(home),
                                         .publish_port = true});
  if (!server) {
    web::note_docs_unavailable(fmt::format("port {}: {}", port, server.error()));
    os::report(
        "DOCS_SERVER_BIND_FAIL: port {}: {} — HTTP serving unavailable this run (daemon "
        "continues)",
        port, server.error());
    return nullptr;
  }
  // The port is the one that the server reports, not the one asked for. It is read before the move
  // below, which leaves `server` holding null.
  os::report("DOCS_SERVER_UP: {}", web::docs_url(*label, (*server)->port()));
  return *std::move(server);
}

}  // namespace kiv::daemon
