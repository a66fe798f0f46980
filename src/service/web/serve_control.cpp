/*
 * Applies serve requests to the registry file and answers questions about the local web servers.
 * Inside the daemon a JSON payload passes through handle to apply_at, which answers docs and LAN
 * requests from process memory and sends the others to apply_to_registry, where the registry is
 * loaded, changed and saved under its lock file. The reaper follows the same sequence on its own.
 * On the client side, call exchanges one frame over the seed socket, and docs_port and reconcile
 * interpret its answer. Both sides share the wire format set by the two shape_of tables.
 */
#include "service/web/serve_control.h"

#include <algorithm>
#include <mutex>

#include "base/json/shape.h"
#include "base/os/clock.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/output.h"
#include "base/os/user.h"
#include "base/text/utf8.h"
#include "core/adapter/registry.h"
#include "core/home/web_root.h"
#include "link/ipc/seed_client.h"
#include "service/web/routing.h"

namespace kiv::web {
namespace {

using R = ServeResult;
using Q = ServeRequest;

// Guards the object behind lan_control(). lan_answer holds it while a callback runs, so LAN
// requests run one at a time, and a callback that calls install_lan_control or sends another LAN
// request through apply_at would deadlock on this non-recursive mutex.
std::mutex lan_mutex;
LanControl& lan_control() {
  static LanControl control;
  return control;
}

// The registry's own lock file. flock excludes the brain's writers from the daemon's, and the
// threads of one process from each other.
Result<os::FileLock> lock_registry(const Home& home) {
  return os::FileLock::acquire(home / "serve" / "registry.lock", {.create_parents = true});
}

// The caller must hold the lock from lock_registry since before its load; otherwise a change that
// another writer saved in between would be overwritten.
Result<> save(const Home& home, const ServingRegistry& registry) {
  return registry.save_at(serving_registry_file_in(home.root()));
}

// Expands only a leading "~/": with HOME=/home/u, "~/a.txt" becomes /home/u/a.txt. A bare "~",
// "~bob/x" and text that is not valid UTF-8 come back unchanged.
Result<Path> expand_home(const Path& path) {
  const std::string& text = path.native();
  if (!text::is_valid_utf8(text) || !text.starts_with("~/")) return path;
  auto home = os::env("HOME");
  // An empty HOME counts as unset. The home then comes from the user database entry of the real
  // user id, and the call fails if that has none either.
  if (!home || home->empty()) {
    const auto user = os::find_user(::getuid());
    if (!user || user->home.empty()) return fail("INPUT_PATH_HOME_UNAVAILABLE");
    home = user->home;
  }
  return Path(*home) / text.substr(2);
}

// Changes only the registry in memory, and the caller saves it. An error part of the way through
// therefore leaves the registry file untouched, though web directories created so far remain.
Result<> reconcile_registry(const Home& home, ServingRegistry& registry, std::uint64_t now_ms) {
  const Path adapters = home.adapters_dir();
  const auto installed = adapter::registered(home);
  // Ids are collected first, because removing an entry while the loop walks registry.entries could
  // invalidate its iterators.
  std::vector<std::string> gone;
  for (const ServedEntry& entry : registry.entries) {
    const bool known = std::ranges::any_of(installed, [&](const adapter::RegisteredAdapter& a) {
      return entry.adapter == a.record.name;
    });
    // Entries that belong to no adapter are left alone, whatever is installed.
    if (entry.adapter && !known) gone.push_back(entry.id);
  }
  for (const std::string& id : gone) registry.remove(id);
  for (const adapter::RegisteredAdapter& installed_adapter : installed) {
    const std::string& name = installed_adapter.record.name;
    const Path web = KIV_TRY(home::create_adapter_web_dir_at(adapters, name));
    KIV_TRY(registry.add_adapter(web.lexically_normal(), name,
                                 installed_adapter.manifest.adapter.web_short_path, now_ms));
  }
  return {};
}

// The snapshot is written before the entry exists, so each later failure has to go through drop,
// or a file would remain that no entry refers to.
Result<ServeResult> attach(const Home& home, ServingRegistry& registry, const Q::Attach& request,
                           std::uint64_t now_ms) {
  const Snapshot snapshot = KIV_TRY(write_snapshot_in(home.root(), request.path));
  const auto drop = [&](Error error) {
    // A failed deletion is ignored so that the caller sees the error that caused the rollback.
    std::ignore = os::remove_file(snapshot.path);
    return fail(std::move(error));
  };
  // A requested name is used as given and left to add_attachment to judge; it is not replaced by
  // the file name when refused. Without one, /tmp/report.pdf is served as "report.pdf".
  std::string name;
  if (request.as_name) {
    name = *request.as_name;
  } else if (const std::string last = request.path.filename().native();
             !last.empty() && text::is_valid_utf8(last)) {
    name = last;
  } else {
    return drop(Error{ErrorKind::invalid_input,
                      "SERVE_ATTACH_NAME: the attachment path has no usable file name"});
  }
  auto entry = registry.add_attachment(snapshot.path, name, request.origin, request.ttl_ms,
                                       request.audience, now_ms);
  if (!entry) return drop(entry.error());
  if (auto saved = save(home, registry); !saved) return drop(saved.error());
  return R::Attached{*std::move(entry), snapshot.bytes};
}

// A path that the registry serves already keeps its lifetime and audience when it has no
// lifetime of its own: a lasting entry never becomes a passing one behind its owner's back. An
// entry scoped to another endpoint of the node that hosts this audience is answered as it stands,
// since that node can already read it; one scoped to an endpoint elsewhere is refused. One that
// has expired but is not yet reaped is replaced by a fresh one.
Result<ServeResult> add_scoped(const Home& home, ServingRegistry& registry,
                               const Q::AddScoped& request, std::uint64_t now_ms) {
  if (const ServedEntry* existing = registry.find_path(request.path)) {
    if (existing->expired_at(now_ms)) {
      // The id is copied because remove would otherwise be handed a reference into the very entry
      // it removes. The existing pointer must not be used after this call.
      registry.remove(std::string(existing->id));
    } else if (!existing->ttl_ms) {
      // Nothing has changed, so this answer and the one below return without saving. The requested
      // lifetime is not applied: an unexpired entry with a ttl of 1000 keeps it when the same
      // audience asks for 5000.
      return R::Entry{*existing};
    } else if (existing->audience && *existing->audience != request.audience) {
      const auto host = node_hosting_endpoint(home, *existing->audience);
      // The test for an unknown host must come first: two endpoints that both resolve to no node
      // would compare equal and pass as neighbours.
      if (!host || host != node_hosting_endpoint(home, request.audience)) {
        return fail(ErrorKind::permission_denied,
                    "SERVE_SCOPE_CONFLICT: {} is served to another audience", request.path);
      }
      return R::Entry{*existing};
    }
  }
  // The entry is added without a scope and narrowed in a second step. Saving only after both means
  // that the unscoped form never reaches the file, even if scoping fails.
  const ServedEntry entry =
      KIV_TRY(registry.add_reference(request.path, request.as_name, request.origin, now_ms));
  auto scoped = registry.scope_entry(entry.id, request.ttl_ms, request.audience, request.origin);
  if (!scoped) return fail("SERVE_SCOPE_LOST: the entry vanished between add and scope");
  KIV_TRY(save(home, registry));
  return R::Entry{*std::move(scoped)};
}

// Takes the lock itself, unlike the other registry handlers, so that lock, load and save failures
// can carry the INPUT_PATH_REGISTRY prefix. Errors from expanding the path or adding the reference
// pass through without it.
Result<ServeResult> add_input_reference(const Home& home, const Q::AddInputReference& request,
                                        std::uint64_t now_ms) {
  const auto wrapped = [](const Error& error) {
    return Error{error.kind, fmt::format("INPUT_PATH_REGISTRY: {}", error)};
  };
  const Path path = KIV_TRY(expand_home(request.path));
  auto lock = lock_registry(home);
  if (!lock) return fail(wrapped(lock.error()));
  auto registry = ServingRegistry::load_at(serving_registry_file_in(home.root()));
  if (!registry) return fail(wrapped(registry.error()));
  const ServedEntry* prior = registry->find_path(path);
  // The id is copied out before the add, which may move or replace the entry that prior points to.
  const std::optional<std::string> prior_id = prior ? std::optional(prior->id) : std::nullopt;
  auto added = KIV_TRY(registry->add_input_reference(path, request.receipt_id, request.audience,
                                                     request.received_at_ms, now_ms));
  if (std::holds_alternative<MissingInput>(added)) return R::Missing{};
  ServedEntry& entry = std::get<ServedEntry>(added);
  // An unchanged id means the path was already served by this entry, and the file is not
  // rewritten. With no prior entry the left side is nullopt, which differs from any id, so a first
  // entry is saved.
  if (prior_id != entry.id) {
    if (auto saved = save(home, *registry); !saved) return fail(wrapped(saved.error()));
  }
  return R::Entry{std::move(entry)};
}

Result<ServeResult> apply_to_registry(const Home& home, const ServeRequest& request,
                                      std::uint64_t now_ms) {
  // Has to be dispatched before the lock below, since the handler acquires the same lock file and
  // flock would set the two acquisitions against each other.
  if (const auto* input = std::get_if<Q::AddInputReference>(&request)) {
    return add_input_reference(home, *input, now_ms);
  }
  // Lives until the function returns, so it also covers the loads and saves made through attach
  // and add_scoped.
  const os::FileLock lock = KIV_TRY(lock_registry(home));
  ServingRegistry registry =
      KIV_TRY(ServingRegistry::load_at(serving_registry_file_in(home.root())));
  if (const auto* add = std::get_if<Q::Add>(&request)) {
    ServedEntry entry =
        KIV_TRY(registry.add_reference(add->path, add->as_name, add->origin, now_ms));
    KIV_TRY(save(home, registry));
    return R::Entry{std::move(entry)};
  }
  if (const auto* request_attach = std::get_if<Q::Attach>(&request)) {
    return attach(home, registry, *request_attach, now_ms);
  }
  if (const auto* scoped = std::get_if<Q::AddScoped>(&request)) {
    return add_scoped(home, registry, *scoped, now_ms);
  }
  if (const auto* gone = std::get_if<Q::Remove>(&request)) {
    auto removed = registry.remove(gone->name_or_id);
    // Returns before the save, so an unknown name does not touch the file.
    if (!removed) return fail(ErrorKind::not_found, "SERVE_NOT_FOUND: {}", gone->name_or_id);
    KIV_TRY(save(home, registry));
    return R::Removed{*std::move(removed)};
  }
  if (std::holds_alternative<Q::Reconcile>(request)) {
    KIV_TRY(reconcile_registry(home, registry, now_ms));
    KIV_TRY(save(home, registry));
  }
  // List and Reconcile share this answer, List without having saved. A new request kind that gets
  // no branch above would also end here and be answered as a listing.
  return R::Listed{std::move(registry.entries)};
}

// An installed status callback is taken as the sign that the whole control is installed, so a
// LanControl must arrive with all three functions set: calling an empty std::function throws.
ServeResult lan_answer(const ServeRequest& request) {
  std::lock_guard lock(lan_mutex);
  const LanControl& control = lan_control();
  if (!control.status) {
    return R::Refused{"LAN_BOOTSTRAP_UNAVAILABLE: this daemon has no LAN bootstrap server"};
  }
  if (const auto* up = std::get_if<Q::LanBootstrap>(&request)) return control.bootstrap(up->port);
  if (std::holds_alternative<Q::LanStop>(request)) return control.stop();
  return control.status();
}

}  // namespace

std::atomic<std::uint16_t>& bound_docs_port() {
  static std::atomic<std::uint16_t> port = 0;
  return port;
}

namespace {
// Kept apart from the atomic port because a string needs a mutex. The reason stays until another
// replaces it.
std::mutex unavailable_mutex;
std::optional<std::string> docs_unavailable;
}  // namespace

void note_docs_unavailable(std::string why) {
  const std::lock_guard lock(unavailable_mutex);
  docs_unavailable = std::move(why);
}

void install_lan_control(LanControl control) {
  std::lock_guard lock(lan_mutex);
  lan_control() = std::move(control);
}

// Docs and LAN requests are answered without the registry lock, so a long registry change does not
// delay them.
Result<ServeResult> apply_at(const Home& home, const ServeRequest& request, std::uint64_t now_ms) {
  if (std::holds_alternative<Q::DocsStatus>(request)) {
    const std::uint16_t port = bound_docs_port().load();
    // A bound port takes precedence over any reason noted earlier. With port 0 the answer carries
    // the reason, which is null if none was noted.
    if (port != 0) return R::DocsStatus{.port = port};
    const std::lock_guard lock(unavailable_mutex);
    return R::DocsStatus{.unavailable = docs_unavailable};
  }
  if (std::holds_alternative<Q::LanBootstrap>(request) ||
      std::holds_alternative<Q::LanStop>(request) ||
      std::holds_alternative<Q::LanStatus>(request)) {
    return lan_answer(request);
  }
  return apply_to_registry(home, request, now_ms);
}

// Consumes the payload. Both an unreadable request and a failed one become Refused, which keeps
// the error's text but drops its kind.
ServeResult handle(json::Value& payload, const Home& home) {
  auto request = json::from_value<ServeRequest>(std::move(payload));
  if (!request) return R::Refused{request.error().text};
  auto answer = apply_at(home, *request, os::now_ms());
  if (!answer) return R::Refused{answer.error().text};
  return *std::move(answer);
}

Result<> reap_expired_entries(const Home& home) {
  const Path file = serving_registry_file_in(home.root());
  // Checked before locking because lock_registry creates missing parent directories; a home that
  // has never served anything stays as it is.
  if (!os::exists(file)) return {};
  const os::FileLock lock = KIV_TRY(lock_registry(home));
  auto registry = ServingRegistry::load_at(file);
  // An unreadable registry is reported but counts as success, and nothing is deleted on the
  // strength of it.
  if (!registry) {
    os::report("SERVE_REAP_LOAD_FAIL: {}", registry.error());
    return {};
  }
  const auto reaped = registry->reap_expired(os::now_ms());
  if (reaped.empty()) return {};
  const Path snapshots = serve_snapshots_dir_in(home.root());
  std::uint64_t freed = 0;
  for (const ServedEntry& entry : reaped) {
    // Other kinds point at files that the registry did not create, so only their entries go.
    if (entry.kind != ServedKind::attachment) continue;
    // A path outside the snapshot directory is never unlinked, even if the registry calls it an
    // attachment. Its entry is still dropped.
    if (!lies_under(entry.path, snapshots)) {
      os::report("SERVE_REAP_SKIP_FOREIGN:{}", entry.id);
      continue;
    }
    // The size has to be read before the file is removed.
    const auto info = os::file_info(entry.path);
    const std::uint64_t size = info ? info->size : 0;
    const auto removed = os::remove_file(entry.path);
    if (removed) {
      // Adds without wrapping: if freed is 2 below the maximum and size is 5, only 2 is added.
      freed += std::min(size, UINT64_MAX - freed);
    } else if (removed.error().kind != ErrorKind::not_found) {
      os::report("SERVE_REAP_UNLINK_FAIL:{}: {}", entry.id, removed.error());
    }
  }
  if (auto saved = registry->save_at(file); !saved) {
    os::report("SERVE_REAP_SAVE_FAIL: {}", saved.error());
  } else {
    os::report("SERVE_REAP: reaped {} expired entries, freed {} bytes", reaped.size(), freed);
  }
  return {};
}

// Success means only that a readable answer came back. It may still hold Refused, which callers
// must check for.
Result<ServeResult> call(std::string_view socket_name, const ServeRequest& request,
                         std::chrono::milliseconds timeout) {
  auto reply = ipc::seed_exchange(socket_name, ipc::Frame(serve_request_kind, request),
                                  os::Deadline(timeout));
  // A timeout leaves open whether the daemon applied the request, so it gets its own message
  // instead of passing as a plain failure.
  if (!reply && reply.error().kind == ErrorKind::timed_out) {
    return fail(ErrorKind::timed_out,
                "SERVE_UNCONFIRMED: daemon did not answer; inspect serve list before retrying; "
                "update/restart an older daemon");
  }
  if (!reply) return fail(std::move(reply).error());
  if (reply->kind != serve_result_kind) {
    return fail(ErrorKind::invalid_data, "SERVE_UNEXPECTED_REPLY: {}", reply->kind);
  }
  auto answer = json::from_value<ServeResult>(std::move(reply->payload));
  if (!answer) return fail(ErrorKind::invalid_data, "{}", answer.error().text);
  return answer;
}

Result<std::uint16_t> port_from_status(const ServeResult& answer) {
  if (const auto* refused = std::get_if<R::Refused>(&answer)) return fail("{}", refused->error);
  if (const auto* status = std::get_if<R::DocsStatus>(&answer)) {
    // A port of 0 on the wire is treated like an absent one, so a caller never receives 0 as a
    // usable port.
    if (status->port && *status->port != 0) return *status->port;
    if (status->unavailable) {
      return fail(
          "DOCS_LISTENER_UNAVAILABLE: the running daemon could not listen on {} — free it, or "
          "choose another port with docs_port in daemon.json or KIV_DOCS_PORT, then `kiv node "
          "stop` and `kiv node start`",
          *status->unavailable);
    }
    return fail("DOCS_LISTENER_UNAVAILABLE: the running daemon has no bound docs listener");
  }
  return fail("DOCS_LISTENER_UNREPORTED: the running daemon did not report its bound docs port");
}

Result<std::uint16_t> docs_port(std::string_view socket_name) {
  return port_from_status(KIV_TRY(call(socket_name, ServeRequest{ServeRequest::DocsStatus{}})));
}

Result<> reconcile(std::string_view socket_name) {
  const ServeResult answer = KIV_TRY(call(socket_name, ServeRequest{ServeRequest::Reconcile{}}));
  // Any listing confirms success; its entries are discarded.
  if (std::holds_alternative<R::Listed>(answer)) return {};
  if (const auto* refused = std::get_if<R::Refused>(&answer)) return fail("{}", refused->error);
  return fail(ErrorKind::invalid_data, "SERVE_UNEXPECTED_REPLY: reconcile");
}

// These strings are the wire format, and "op" selects the row. A missing required field makes the
// request unreadable, while a missing nullable one reads as empty. Renaming either kind of key
// breaks exchanges with a process that uses the old spelling.
const json::Tagged<ServeRequest>& shape_of(json::For<ServeRequest>) {
  // clang-format off
  static const json::Tagged<Q> shape{"ServeRequest", "op", {
      json::when<Q::Add>("add", {
          json::required("path", &Q::Add::path),
          json::nullable("as_name", &Q::Add::as_name),
          json::nullable("origin", &Q::Add::origin)}),
      json::when<Q::Attach>("attach", {
          json::required("path", &Q::Attach::path),
          json::nullable("as_name", &Q::Attach::as_name),
          json::nullable("origin", &Q::Attach::origin),
          json::required("ttl_ms", &Q::Attach::ttl_ms),
          json::nullable("audience", &Q::Attach::audience)}),
      json::when<Q::AddScoped>("add_scoped", {
          json::required("path", &Q::AddScoped::path),
          json::nullable("as_name", &Q::AddScoped::as_name),
          json::nullable("origin", &Q::AddScoped::origin),
          json::required("ttl_ms", &Q::AddScoped::ttl_ms),
          json::required("audience", &Q::AddScoped::audience)}),
      json::when<Q::AddInputReference>("add_input_reference", {
          json::required("path", &Q::AddInputReference::path),
          json::required("receipt_id", &Q::AddInputReference::receipt_id),
          json::required("audience", &Q::AddInputReference::audience),
          json::required("received_at_ms", &Q::AddInputReference::received_at_ms)}),
      json::when<Q::Remove>("remove", {json::required("name_or_id", &Q::Remove::name_or_id)}),
      json::when<Q::List>("list"),
      json::when<Q::Reconcile>("reconcile"),
      json::when<Q::DocsStatus>("docs_status"),
      json::when<Q::LanBootstrap>("lan_bootstrap", {
          json::nullable("port", &Q::LanBootstrap::port)}),
      json::when<Q::LanStop>("lan_stop"),
      json::when<Q::LanStatus>("lan_status"),
  }};
  // clang-format on
  return shape;
}

// Follows the same rules with "outcome" as the selector. For example, lan_stopped may omit its
// code, but lan_refused may not.
const json::Tagged<ServeResult>& shape_of(json::For<ServeResult>) {
  // clang-format off
  static const json::Tagged<R> shape{"ServeResult", "outcome", {
      json::when<R::Entry>("entry", {json::required("entry", &R::Entry::entry)}),
      json::when<R::Missing>("missing"),
      json::when<R::Attached>("attached", {
          json::required("entry", &R::Attached::entry),
          json::required("bytes", &R::Attached::bytes)}),
      json::when<R::Removed>("removed", {json::required("entry", &R::Removed::entry)}),
      json::when<R::Listed>("listed", {json::required("entries", &R::Listed::entries)}),
      json::when<R::Refused>("refused", {json::required("error", &R::Refused::error)}),
      json::when<R::DocsStatus>("docs_status", {
          json::nullable("port", &R::DocsStatus::port),
          json::nullable("unavailable", &R::DocsStatus::unavailable)}),
      json::when<R::LanUp>("lan_up", {
          json::required("url", &R::LanUp::url),
          json::required("shas", &R::LanUp::shas),
          json::required("port", &R::LanUp::port),
          json::required("already_up", &R::LanUp::already_up),
          json::nullable("binder", &R::LanUp::binder)}),
      json::when<R::LanStopped>("lan_stopped", {json::nullable("code", &R::LanStopped::code)}),
      json::when<R::LanRefused>("lan_refused", {json::required("code", &R::LanRefused::code)}),
  }};
  // clang-format on
  return shape;
}

}  // namespace kiv::web
