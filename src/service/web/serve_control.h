// The serve control: how commands, the daemon and the brain change the serving registry and ask
// after the local web server. A request travels on the seed socket as a "serve_request" frame and
// is answered by one "serve_result" frame; inside the daemon and the brain it is applied directly.
//
// Registry changes of one process are serialised by one lock held from load to save.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"
#include "core/peer/one_of.h"
#include "service/web/registry.h"

namespace kiv::web {

inline constexpr std::string_view serve_request_kind = "serve_request";
inline constexpr std::string_view serve_result_kind = "serve_result";

struct ServeRequestKinds {
  struct Add {
    Path path;
    std::optional<std::string> as_name;
    std::optional<std::string> origin;
  };
  struct Attach {
    Path path;
    std::optional<std::string> as_name;
    std::optional<std::string> origin;
    std::uint64_t ttl_ms = 0;
    std::optional<std::string> audience;
  };
  struct AddScoped {
    Path path;
    std::optional<std::string> as_name;
    std::optional<std::string> origin;
    std::uint64_t ttl_ms = 0;
    std::string audience;
  };
  struct AddInputReference {
    Path path;  // A leading "~/" is the user's home.
    std::string receipt_id;
    std::string audience;
    std::uint64_t received_at_ms = 0;
  };
  struct Remove {
    std::string name_or_id;
  };
  struct List {};
  struct Reconcile {};  // Brings the adapters' web roots in line with the registered adapters.
  struct DocsStatus {};
  struct LanBootstrap {
    std::optional<std::uint16_t> port;
  };
  struct LanStop {};
  struct LanStatus {};

  using Variant = std::variant<Add, Attach, AddScoped, AddInputReference, Remove, List, Reconcile,
                               DocsStatus, LanBootstrap, LanStop, LanStatus>;
};
using ServeRequest = peer::OneOf<ServeRequestKinds>;

struct ServeResultKinds {
  struct Entry {
    ServedEntry entry;
  };
  struct Missing {};
  struct Attached {
    ServedEntry entry;
    std::uint64_t bytes = 0;
  };
  struct Removed {
    ServedEntry entry;
  };
  struct Listed {
    std::vector<ServedEntry> entries;
  };
  struct Refused {
    std::string error;
  };
  struct DocsStatus {
    std::optional<std::uint16_t> port;
    std::optional<std::string> unavailable;  // Why the daemon holds no listener, once it failed.
  };
  struct LanUp {
    std::string url;
    std::vector<std::pair<std::string, std::string>> shas;  // Target triple, SHA-256.
    std::uint16_t port = 0;
    bool already_up = false;
    std::optional<Path> binder;
  };
  struct LanStopped {
    std::optional<std::string> code;
  };
  struct LanRefused {
    std::string code;
  };

  using Variant = std::variant<Entry, Missing, Attached, Removed, Listed, Refused, DocsStatus,
                               LanUp, LanStopped, LanRefused>;
};
using ServeResult = peer::OneOf<ServeResultKinds>;

const json::Tagged<ServeRequest>& shape_of(json::For<ServeRequest>);
const json::Tagged<ServeResult>& shape_of(json::For<ServeResult>);

// The port that the local web server is bound to; 0 while it holds none.
std::atomic<std::uint16_t>& bound_docs_port();
// Why this process's local web server could not start, for the docs_status answer.
void note_docs_unavailable(std::string why);

// The LAN bootstrap server answers its own three requests. Until a daemon installs it they are
// refused.
struct LanControl {
  std::function<ServeResult(std::optional<std::uint16_t> port)> bootstrap;
  std::function<ServeResult()> stop;
  std::function<ServeResult()> status;
};
void install_lan_control(LanControl control);

// The daemon's side. Only a request that changes the registry writes its file.
Result<ServeResult> apply_at(const Home& home, const ServeRequest& request, std::uint64_t now_ms);
// One seed-socket payload to one answer; a failure is answered as refused.
ServeResult handle(json::Value& payload, const Home& home);
// Removes the entries whose lifetime has ended, and the snapshots of expired attachments. It
// reports on standard error; only a lock that a failed writer left behind is an error.
Result<> reap_expired_entries(const Home& home);

// The client's side: one request, answered within `timeout`.
inline constexpr std::chrono::seconds serve_call_bound{10};
Result<ServeResult> call(std::string_view socket_name, const ServeRequest& request,
                         std::chrono::milliseconds timeout = serve_call_bound);
// The port that the running daemon's web server is bound to.
Result<std::uint16_t> docs_port(std::string_view socket_name);
Result<std::uint16_t> port_from_status(const ServeResult& answer);
Result<> reconcile(std::string_view socket_name);

}  // namespace kiv::web
