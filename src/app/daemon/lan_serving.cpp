#include "app/daemon/lan_serving.h"

#include "base/os/environment.h"
#include "base/os/this_process.h"
#include "core/home/daemon_config.h"
#include "service/web/serve_control.h"

namespace kiv::daemon {
namespace {

using R = web::ServeResult;
namespace lan = update::lan;

R up_answer(const lan::LanUp& up) {
  return R::LanUp{.url = up.url,
                  .shas = up.shas,
                  .port = up.port,
                  .already_up = up.already_up,
                  .binder = up.binder};
}

// The request's port, else the environment's or the settings'. Tests that run many daemons side
// by side take any free port.
std::uint16_t wanted_port(const Home& home, std::optional<std::uint16_t> requested) {
  if (requested) return *requested;
  if (os::env("KIV_TEST_EPHEMERAL_ADVISORY_PORTS") == "1") return 0;
  return lan::resolve_port(home::DaemonConfig::load(home).lan_bootstrap_port,
                           os::env(lan::port_variable));
}

R start(const Home& home, lan::LanBootstrap& listener, std::optional<std::uint16_t> requested) {
  // The path that this daemon was started from, read once as it began: an update replaces the
  // file there, never the path.
  const Result<Path>& executable = os::executable_path();
  if (!executable) {
    return R::LanRefused{
        fmt::format("LAN_BOOTSTRAP_REFUSED:unsigned-exe ({})", executable.error())};
  }
  const auto policy = update::VerifyPolicy::production(home.identity_dir(), 0, 0);
  auto up = listener.start(wanted_port(home, requested), policy, *executable);
  if (!up) return R::LanRefused{std::move(up).error()};
  return up_answer(*up);
}

}  // namespace

std::shared_ptr<lan::LanBootstrap> install_lan_bootstrap(const Home& home) {
  auto listener = std::make_shared<lan::LanBootstrap>(home.root());
  web::install_lan_control({
      .bootstrap = [home, listener](
                       std::optional<std::uint16_t> port) { return start(home, *listener, port); },
      .stop = [listener]() -> R {
        if (listener->stop()) return R::LanStopped{};
        return R::LanStopped{"LAN_BOOTSTRAP_NOT_UP"};
      },
      .status = [listener]() -> R {
        if (const auto up = listener->status()) return up_answer(*up);
        return R::LanStopped{"LAN_BOOTSTRAP_NOT_UP"};
      },
  });
  return listener;
}

}  // namespace kiv::daemon
