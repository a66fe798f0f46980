// The LAN bootstrap listener: how a node that runs a signed release hands that release to a new
// machine on its local network, over plain HTTP on every IPv4 interface.
//
// It starts only when the executable that the daemon runs is, byte for byte, this platform's
// artifact of the update set that is staged and applied here, and it then serves exactly that
// set's artifacts, each read and checked against its signed digest on every request:
//
//   /bin/<triple>/kiv[.exe]               the executable
//   /bin/<triple>/kiv[.exe].release.json  the signed set, which `kiv install --release-json` checks
//   /install, /install/<triple>           pages that say how to fetch and install it
//
// It never starts by itself and does not outlive the daemon. Since any host of the network can
// reach it, a connection is closed after a while of silence or once its request has taken too
// long to come whole, and only so many are open at once, and fewer from any one host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/server.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "service/update/release.h"
#include "service/update/release_cache.h"

namespace kiv::update::lan {

inline constexpr std::uint16_t default_port = 5470;
inline constexpr std::string_view port_variable = "KIV_LAN_BOOTSTRAP_PORT";
inline constexpr std::chrono::seconds idle_timeout{30};
inline constexpr std::chrono::seconds request_timeout{10};
inline constexpr std::size_t max_connections = 16;
inline constexpr std::size_t max_per_address = 4;

// The environment's value when it is a port other than 0 (blanks around it and one "+" allowed),
// else the configured one, else the default.
std::uint16_t resolve_port(std::optional<std::uint16_t> configured,
                           std::optional<std::string_view> environment);

// What the gate approved.
struct ServedSet {
  std::string own_triple;
  std::string sidecar;  // The signed set, as served under the ".release.json" names.
  std::uint64_t version = 0;
  std::map<std::string, std::string> shas;  // Triple to its artifact's signed digest.
};

// Refusals are the texts that the serve command shows, such as
// "LAN_BOOTSTRAP_REFUSED:sha-mismatch".
template <class T>
using Refusable = Result<T, std::string>;

Refusable<ServedSet> set_gate(const std::optional<StagedUpdate>& staged,
                              const std::optional<AppliedRecord>& applied,
                              std::string_view executable_sha256, std::string_view triple,
                              const VerifyPolicy& policy);
// Reads the executable and the release cache of the home, and asks set_gate for this platform.
Refusable<ServedSet> gate(const Path& home_root, const Path& executable,
                          const VerifyPolicy& policy);

// "http://<address>:<port>", with the address of the interface that the default route leaves by,
// or 0.0.0.0 when there is none. Sends nothing.
std::string origin(std::uint16_t port);

// The request's answer; what the listener runs for each.
http::Response answer(const ReleaseCache& cache, const ServedSet& served, std::string_view origin,
                      const http::Request& request);

std::string sidecar_body(const SignedRelease& signed_set);
std::string install_index(std::string_view origin, const ServedSet& served);
std::optional<std::string> install_page(std::string_view origin, std::string_view triple,
                                        const ServedSet& served);

// What start and status report.
struct LanUp {
  std::string url;  // "<origin>/install"
  // This platform's pair first, then the others in ascending order.
  std::vector<std::pair<std::string, std::string>> shas;
  std::uint16_t port = 0;
  bool already_up = false;
  Path binder;  // The executable that passed the gate.
};

// One listener at most. Start, stop and status exclude each other.
class LanBootstrap {
 public:
  explicit LanBootstrap(Path home_root) : home_root_(std::move(home_root)) {}

  // A running listener answers with already_up, whatever the port. `executable` is the file to
  // gate; the daemon gives the path that it was started from.
  Refusable<LanUp> start(std::uint16_t port, const VerifyPolicy& policy, const Path& executable);
  // Whether a running listener was stopped. Its open connections are cut.
  bool stop();
  std::optional<LanUp> status() const;

 private:
  struct Running {
    std::unique_ptr<http::Server> server;
    ServedSet served;
    LanUp up;
  };

  const Path home_root_;
  mutable std::mutex mutex_;
  std::optional<Running> running_;
};

}  // namespace kiv::update::lan
