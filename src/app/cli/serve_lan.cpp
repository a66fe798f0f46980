// `kiv serve lan`: the LAN bootstrap listener of the daemon, and the host firewall's admission of
// its port. Changing the firewall needs root, so an unprivileged command runs this executable again
// elevated as `kiv serve lan-firewall`, which makes the admission match what the daemon reports.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "app/cli/elevation.h"
#include "app/cli/family.h"
#include "app/cli/serve.h"
#include "base/os/fd.h"
#include "base/os/this_process.h"
#include "core/privilege/account.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/firewall/bootstrap.h"
#include "service/web/serve_control.h"

namespace kiv::cli {
namespace {

namespace bootstrap = firewall::bootstrap;
using web::ServeRequest;
using web::ServeResult;
using R = ServeResult;

constexpr std::string_view lan_about =
    "Start or stop the LAN bootstrap listener — the opt-in, all-interfaces server that hands the "
    "kiv binary to a machine that is not yet a node. It is NOT the docs server: it serves only "
    "`/bin/<triple>/kiv[.exe]`, that file's `.release.json` sidecar, and `/install`, and the docs "
    "port stays loopback the whole time";
constexpr std::string_view lan_long_about =
    "Start or stop the LAN bootstrap listener — the opt-in, all-interfaces server that hands the "
    "kiv binary to a machine that is not yet a node. It is NOT the docs server: it serves only "
    "`/bin/<triple>/kiv[.exe]`, that file's `.release.json` sidecar, and `/install`, and the docs "
    "port stays loopback the whole time\n\n"
    "OFF BY DEFAULT and off again on every daemon restart. While it is up, ANYONE who can reach "
    "the socket may pull the binary — the only gate is this command. It serves the artifacts of "
    "the APPLIED SIGNED SET or it refuses to start by name.";

constexpr std::string_view clean_line =
    "LAN_FIREWALL_CLEAN: no bootstrap-owned firewall resource remains";

void report_unverified(std::string_view reason) {
  os::eprintln(
      "LAN_FIREWALL_UNVERIFIED: {}; this does not prove the listener unreachable. Rerun `kiv "
      "serve lan --bootstrap` to retry admission.",
      reason);
}

void lan_cleanup_warning(std::string_view reason) {
  os::eprintln(
      "LAN_FIREWALL_CLEANUP_UNVERIFIED: {}; bootstrap-owned TCP admission may remain. Cleanup "
      "(elevated): {}",
      reason, bootstrap::cleanup_command());
}

void print_lan_admission(const Path& binder, std::uint16_t port) {
  os::println(
      "LAN_FIREWALL_RECONCILED: observed bootstrap-owned TCP admission for {} port {}; end-to-end "
      "reachability has not been tested",
      binder.native(), port);
  os::println(
      "LAN_FIREWALL_SCOPE: Linux admission is port-scoped, not executable-enforced; another "
      "process using port {} may also be admitted. Binder identity is ownership metadata.",
      port);
}

// Held for the whole of one repair; a second repair fails at once rather than wait.
Result<os::Fd> take_repair_lock(const Path& path) {
  os::Fd file =
      KIV_TRY(os::owned(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)));
  struct stat status{};
  KIV_TRY(os::checked(::fstat(file.get(), &status)));
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 077) != 0) {
    return fail("firewall lock is not a root-owned private regular file");
  }
  KIV_TRY(os::checked(::flock(file.get(), LOCK_EX | LOCK_NB)));
  return file;
}

Result<ServeResult> lan_status(std::string_view socket) {
  return web::call(socket, ServeRequest{ServeRequest::LanStatus{}});
}

bool same_listener(const Result<ServeResult>& answer, const Path& binder, std::uint16_t port) {
  const auto* up = answer ? std::get_if<R::LanUp>(&*answer) : nullptr;
  return up && up->binder == binder && up->port == port;
}

int reconcile_listening(std::string_view socket, const R::LanUp& up) {
  if (!up.binder) {
    report_unverified("broker did not report the actual listener identity");
    return 1;
  }
  if (auto changed = bootstrap::reconcile(*up.binder, up.port); !changed) {
    report_unverified(changed.error().text);
    return 1;
  }
  if (!same_listener(lan_status(socket), *up.binder, up.port)) {
    lan_cleanup_warning("listener changed while admission was being reconciled");
    return 1;
  }
  print_lan_admission(*up.binder, up.port);
  return 0;
}

// The listener lives in the daemon: where no daemon listens, none runs.
bool no_daemon_listens(const Result<ServeResult>& answer) {
  return !answer && answer.error().kind == ErrorKind::connection_refused;
}

int reconcile_stopped(std::string_view socket) {
  if (auto cleaned = bootstrap::cleanup(); !cleaned) {
    lan_cleanup_warning(cleaned.error().text);
    return 1;
  }
  const auto again = lan_status(socket);
  const bool stopped =
      again ? std::holds_alternative<R::LanStopped>(*again) : no_daemon_listens(again);
  if (!stopped) {
    report_unverified("listener changed while admission was being removed");
    return 1;
  }
  os::println("{}", clean_line);
  return 0;
}

std::vector<std::string> helper_words(const Home& home) {
  return {"serve", "lan-firewall", "--broker", ipc::seed_socket_name(home)};
}

// Also for a command run through sudo, which gave root up to reach the user's daemon: the helper
// keeps it.
void request_lan_firewall(const Home& home) {
  if (auto permitted = bootstrap::mutation_permitted(); !permitted) {
    os::eprintln("LAN_FIREWALL_MUTATION_DISABLED: {}", permitted.error().text);
    return;
  }
  if (try_elevate_args(helper_words(home)).status) {
    os::eprintln(
        "LAN_FIREWALL_REPAIR_REQUESTED: the elevated helper reports its observed result; "
        "launching it is not proof of admission or cleanup");
  } else {
    os::eprintln(
        "LAN_FIREWALL_ELEVATION_UNAVAILABLE: elevation was denied, cancelled, or "
        "unavailable");
  }
}

void report_lan_admission(const Home& home, const std::optional<Path>& binder, std::uint16_t port,
                          bool bootstrap_requested) {
  if (!binder) {
    report_unverified("broker did not report its actual binder executable");
    return;
  }
  const auto verified = bootstrap::verify(*binder, port);
  if (verified && *verified) {
    print_lan_admission(*binder, port);
    return;
  }
  const std::string reason =
      verified ? "owned admission is absent or does not match the listener" : verified.error().text;
  if (!bootstrap_requested) return report_unverified(reason);
  if (os::is_root()) {
    std::ignore = reconcile_lan_firewall(ipc::seed_socket_name(home));
    return;
  }
  request_lan_firewall(home);
  report_unverified(reason);
}

void report_lan_cleanup(const Home& home) {
  const auto clean = bootstrap::is_clean();
  if (clean && *clean) {
    os::println("{}", clean_line);
    return;
  }
  const std::string reason = clean ? "owned firewall resources remain" : clean.error().text;
  if (os::is_root()) {
    std::ignore = reconcile_lan_firewall(ipc::seed_socket_name(home));
    return;
  }
  request_lan_firewall(home);
  lan_cleanup_warning(reason);
}

enum class LanVerb { status, bootstrap, stop };

int report_lan_answer(const Home& home, const ServeResult& answer, LanVerb verb) {
  if (const auto* up = std::get_if<R::LanUp>(&answer)) {
    if (up->already_up) os::println("LAN_BOOTSTRAP_ALREADY_UP");
    os::println("LAN_BOOTSTRAP_UP: {} (port {})", up->url, up->port);
    for (const auto& [triple, digest] : up->shas) os::println("sha256 {} {}", triple, digest);
    os::println(
        "LAN-EXPOSED: anyone who can reach this socket may pull the binary until `kiv serve lan "
        "--stop`.");
    report_lan_admission(home, up->binder, up->port, verb == LanVerb::bootstrap);
    return 0;
  }
  if (const auto* stopped = std::get_if<R::LanStopped>(&answer)) {
    os::println("{}",
                stopped->code.value_or("LAN_BOOTSTRAP_DOWN: the bootstrap listener is stopped"));
    if (verb == LanVerb::stop) report_lan_cleanup(home);
    return 0;
  }
  if (const auto* refused = std::get_if<R::LanRefused>(&answer)) return failed("{}", refused->code);
  if (const auto* refused = std::get_if<R::Refused>(&answer)) return failed("{}", refused->error);
  return failed("SERVE_UNEXPECTED_REPLY: {}", json::write(answer));
}

int cmd_serve_lan(const Invocation& call) {
  const LanVerb verb = call.has("--stop")        ? LanVerb::stop
                       : call.has("--bootstrap") ? LanVerb::bootstrap
                                                 : LanVerb::status;
  ServeRequest request{ServeRequest::LanStatus{}};
  if (verb == LanVerb::stop) request = ServeRequest{ServeRequest::LanStop{}};
  if (verb == LanVerb::bootstrap) {
    std::optional<std::uint16_t> port;
    if (call.has("--port")) port = call.integer<std::uint16_t>("--port");
    request = ServeRequest{ServeRequest::LanBootstrap{port}};
  }
  const Home& home = call.home();
  // A stop needs no daemon, and starts none: without one no listener runs, and what may be left
  // over is the firewall's admission, which the operator's stop must not keep in place.
  if (verb == LanVerb::stop && !ipc::is_running(home)) {
    os::println(
        "LAN_BOOTSTRAP_DOWN: the bootstrap listener is stopped (the daemon is not running)");
    report_lan_cleanup(home);
    return 0;
  }
  if (auto started = ipc::require_running(home); !started) {
    return failed("SERVE_DAEMON_ERROR: {}", started.error());
  }
  const auto answer = web::call(ipc::seed_socket_name(home), request);
  if (!answer) return failed("SERVE_CONTROL_ERROR: {}", answer.error());
  return report_lan_answer(home, *answer, verb);
}

int cmd_serve_lan_firewall(const Invocation& call) {
  return reconcile_lan_firewall(call.text("--broker"));
}

}  // namespace

int reconcile_lan_firewall(std::string_view broker_socket, const Path& lock_path) {
  if (!privilege::is_elevated()) {
    report_unverified("the firewall helper requires elevation");
    return 1;
  }
  if (auto permitted = bootstrap::mutation_permitted(); !permitted) {
    report_unverified(permitted.error().text);
    return 1;
  }
  const auto lock = take_repair_lock(lock_path);
  if (!lock) {
    lan_cleanup_warning(fmt::format("cannot serialize firewall repair: {}", lock.error()));
    return 1;
  }
  const auto state = lan_status(broker_socket);
  if (no_daemon_listens(state)) return reconcile_stopped(broker_socket);
  if (!state) {
    lan_cleanup_warning(fmt::format("cannot observe broker state: {}", state.error()));
    return 1;
  }
  if (const auto* up = std::get_if<R::LanUp>(&*state)) {
    return reconcile_listening(broker_socket, *up);
  }
  if (std::holds_alternative<R::LanStopped>(*state)) return reconcile_stopped(broker_socket);
  report_unverified("broker did not report the actual listener identity");
  return 1;
}

Command serve_lan_command() {
  return Command("lan", lan_about)
      .long_about(lan_long_about)
      .flag("--bootstrap", "Start the listener", {.conflicts = {"--stop"}})
      .flag("--stop", "Stop the listener")
      .option("--port", "Bind an explicit port instead of config/env/5470",
              {.value_name = "PORT", .type = as_integer<std::uint16_t>})
      .runs(cmd_serve_lan);
}

Command serve_lan_firewall_command() {
  return Command("lan-firewall",
                 "Privileged, fresh-state admission helper. Never starts a listener")
      .required_option("--broker", "The daemon's seed socket", {.value_name = "BROKER"})
      .hidden()
      .keeps_privileges()
      .runs(cmd_serve_lan_firewall);
}

}  // namespace kiv::cli
