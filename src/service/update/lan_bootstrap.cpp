#include "service/update/lan_bootstrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/crypto/hash.h"
#include "base/json/json.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::update::lan {
namespace {

constexpr std::string_view unsigned_exe = "LAN_BOOTSTRAP_REFUSED:unsigned-exe";
constexpr std::string_view text_type = "text/plain; charset=utf-8";
constexpr std::string_view not_found_text =
    "NOT_FOUND: the kiv LAN bootstrap listener serves only /bin/<triple>/kiv[.exe], its "
    ".release.json sidecar, and /install — no other resource exists on this port.\n";

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_triple(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

std::string executable_name(std::string_view triple) {
  return triple.find("windows") == std::string_view::npos ? "kiv" : "kiv.exe";
}

struct Route {
  enum class Kind { binary, sidecar, index_page, triple_page, not_found };
  Kind kind = Kind::not_found;
  std::string triple;
};

Route route(std::string_view path) {
  using enum Route::Kind;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::vector<std::string_view> segments = text::split(path, "/");
  if (segments.size() == 3 && segments[0] == "bin" && is_triple(segments[1])) {
    const std::string name = executable_name(segments[1]);
    if (segments[2] == name) return {binary, std::string(segments[1])};
    if (segments[2] == name + ".release.json") return {sidecar, std::string(segments[1])};
    return {};
  }
  if (segments.size() == 2 && segments[0] == "install" && is_triple(segments[1])) {
    return {triple_page, std::string(segments[1])};
  }
  if (segments.size() == 1 && segments[0] == "install") return {index_page, {}};
  return {};
}

http::Response respond(std::uint16_t status, std::string_view type, std::string body, bool head) {
  http::Response response{
      .status = status, .headers = {{"content-type", std::string(type)}}, .head = head};
  response.body = std::move(body);
  return response;
}

http::Response unavailable(std::string_view triple, std::string_view why, bool head) {
  return respond(404, text_type,
                 fmt::format("LAN_BOOTSTRAP_TRIPLE_UNAVAILABLE:{}:{}\n", triple, why), head);
}

constexpr std::size_t piece_size = 256 * 1024;

// The open file's size once all of it has gone through the hash; none when it cannot be read.
std::optional<std::uint64_t> hash_whole(os::FdRef file, crypto::Sha256& hash) {
  std::uint64_t size = 0;
  while (true) {
    const auto piece = os::read_from(file, size, piece_size);
    if (!piece) return std::nullopt;
    if (piece->empty()) return size;
    hash.update(*piece);
    size += piece->size();
  }
}

// Checked whole on every request, HEAD too. The body is then read again as it is sent, from the
// same open file: the cache replaces an artifact, never rewrites it, so those are the bytes that
// were hashed, and no request holds a whole executable in memory.
http::Response serve_binary(const ReleaseCache& cache, const ServedSet& served,
                            const std::string& triple, bool head) {
  const auto signed_digest = served.shas.find(triple);
  if (signed_digest == served.shas.end()) return unavailable(triple, "missing", head);
  auto opened = os::open_file(cache.artifact_path_for_platform(triple));
  if (!opened) return unavailable(triple, "missing", head);
  auto file = std::make_shared<os::Fd>(*std::move(opened));
  crypto::Sha256 hash;
  const auto size = hash_whole(*file, hash);
  if (!size) return unavailable(triple, "missing", head);
  if (!digest_matches(signed_digest->second, text::hex_encode(hash.finish()))) {
    return unavailable(triple, "sha-mismatch", head);
  }
  http::Response response{.status = 200,
                          .headers = {{"content-type", "application/octet-stream"},
                                      {"content-length", fmt::to_string(*size)}},
                          .head = head};
  response.body = [file, size = *size,
                   offset = std::uint64_t{0}]() mutable -> Result<std::optional<std::string>> {
    if (offset == size) return std::nullopt;
    auto piece =
        KIV_TRY(os::read_from(*file, offset, std::min<std::uint64_t>(piece_size, size - offset)));
    if (piece.empty()) return fail("the artifact ended early");
    offset += piece.size();
    return piece;
  };
  return response;
}

}  // namespace

std::uint16_t resolve_port(std::optional<std::uint16_t> configured,
                           std::optional<std::string_view> environment) {
  if (environment) {
    std::string_view digits = text::trim(*environment);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](char c) {
      return text::is_ascii_digit(c);
    });
    if (all_digits) {
      if (const auto port = text::parse_unsigned<std::uint16_t>(digits); port && *port != 0) {
        return *port;
      }
    }
  }
  return configured.value_or(default_port);
}

Refusable<ServedSet> set_gate(const std::optional<StagedUpdate>& staged,
                              const std::optional<AppliedRecord>& applied,
                              std::string_view executable_sha256, std::string_view triple,
                              const VerifyPolicy& policy) {
  if (!staged || staged->kind != StagedUpdate::Kind::set) return refuse(unsigned_exe);
  const auto meta = verify_update_set_metadata(staged->signed_release, policy);
  if (!meta) return refuse(unsigned_exe);
  const auto own = meta->artifacts.find(std::string(triple));
  if (own == meta->artifacts.end()) return refuse(unsigned_exe);
  const std::string& signed_digest = own->second.artifact_sha256;
  if (signed_digest.size() != executable_sha256.size() ||
      text::ascii_lower(signed_digest) != text::ascii_lower(executable_sha256)) {
    return refuse("LAN_BOOTSTRAP_REFUSED:sha-mismatch");
  }
  const auto* done = applied ? std::get_if<Applied>(&*applied) : nullptr;
  if (!done || done->version != meta->version) {
    return refuse("LAN_BOOTSTRAP_REFUSED:set-not-applied");
  }
  ServedSet served{.own_triple = std::string(triple),
                   .sidecar = sidecar_body(staged->signed_release),
                   .version = meta->version};
  for (const auto& [name, artifact] : meta->artifacts) served.shas[name] = artifact.artifact_sha256;
  return served;
}

Refusable<ServedSet> gate(const Path& home_root, const Path& executable,
                          const VerifyPolicy& policy) {
  const auto bytes = os::read_file(executable);
  if (!bytes) return refuse(unsigned_exe);
  const ReleaseCache cache = ReleaseCache::of_home(home_root);
  return set_gate(cache.staged_update(), cache.applied_state(), crypto::sha256_hex(*bytes),
                  this_triple, policy);
}

std::string origin(std::uint16_t port) {
  std::string address = "0.0.0.0";
  // Connecting a datagram socket only picks a route; nothing is sent to the documentation range.
  if (auto probe = os::owned(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))) {
    sockaddr_in far{.sin_family = AF_INET, .sin_port = htons(9), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::connect(probe->get(), reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0 &&
        ::getsockname(probe->get(), reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
      address = text;
    }
  }
  return fmt::format("http://{}:{}", address, port);
}

http::Response answer(const ReleaseCache& cache, const ServedSet& served, std::string_view origin,
                      const http::Request& request) {
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") {
    http::Response refused{.status = 405, .headers = {{"allow", "GET, HEAD"}}};
    refused.body = std::string("GET only\n");
    return refused;
  }
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  const Route found = route(path);
  const bool known = served.shas.contains(found.triple);
  switch (found.kind) {
    using enum Route::Kind;
    case binary: return serve_binary(cache, served, found.triple, head);
    case sidecar:
      if (!known) return unavailable(found.triple, "missing", head);
      return respond(200, "application/json", served.sidecar, head);
    case index_page: return respond(200, text_type, install_index(origin, served), head);
    case triple_page:
      if (!known) return unavailable(found.triple, "missing", head);
      return respond(200, text_type, *install_page(origin, found.triple, served), head);
    case not_found: break;
  }
  return respond(404, text_type, std::string(not_found_text), head);
}

std::string sidecar_body(const SignedRelease& signed_set) { return json::write_pretty(signed_set); }

std::string install_index(std::string_view origin, const ServedSet& served) {
  std::string page =
      "# kiv bootstrap — pick YOUR platform's triple (this page never guesses it)\n#\n";
  for (const auto& [triple, sha] : served.shas)
    page += fmt::format("{}/install/{}\n", origin, triple);
  page += "#\n# Each page carries that triple's sha256 and the install one-liner.\n";
  return page;
}

std::optional<std::string> install_page(std::string_view origin, std::string_view triple,
                                        const ServedSet& served) {
  const auto found = served.shas.find(std::string(triple));
  if (found == served.shas.end()) return std::nullopt;
  const std::string& sha = found->second;
  const std::string name = executable_name(triple);
  const std::string url = fmt::format("{}/bin/{}/{}", origin, triple, name);
  const bool windows = name == "kiv.exe";
  std::string page = fmt::format(
      "# kiv bootstrap — {}\n#\n# 1. download the binary and its provenance sidecar:\n", triple);
  if (windows) {
    page += fmt::format(
        "Invoke-WebRequest -Uri {0} -OutFile .\\{1}\n"
        "Invoke-WebRequest -Uri {0}.release.json -OutFile .\\{1}.release.json\n",
        url, name);
  } else {
    page +=
        fmt::format("curl -fsSLO {0}\ncurl -fsSLO {0}.release.json\nchmod +x ./{1}\n", url, name);
  }
  page += "#\n# 2. install it, refusing anything but these exact bytes:\n";
  const std::string_view here = windows ? ".\\" : "./";
  page += fmt::format("{0}{1} install --expect-sha256 {2} --release-json {0}{1}.release.json\n",
                      here, name, sha);
  page += fmt::format(
      "#\n# The install prints the sha256 of what you downloaded BEFORE it verifies.\n"
      "# Compare that line against the serving machine's own start line:\n"
      "#   sha256 {} {}\n"
      "# Two machines, one LAN, one human comparing two lines — that is the anchor.\n",
      triple, sha);
  return page;
}

Refusable<LanUp> LanBootstrap::start(std::uint16_t port, const VerifyPolicy& policy,
                                     const Path& executable) {
  std::lock_guard lock(mutex_);
  if (running_) {
    LanUp up = running_->up;
    up.already_up = true;
    return up;
  }
  ServedSet served = KIV_TRY(gate(home_root_, executable, policy));

  auto listener = http::Listener::bind("0.0.0.0", port);
  if (!listener)
    return refuse(fmt::format("LAN_BOOTSTRAP_BIND_FAIL: port {}: {}", port, listener.error()));
  const std::uint16_t bound = listener->port();
  const std::string here = origin(bound);
  std::vector<http::Listener> listeners;
  listeners.push_back(*std::move(listener));
  auto handler = [cache = ReleaseCache::of_home(home_root_), served, here](
                     const http::Request& request) { return answer(cache, served, here, request); };
  auto server = http::Server::start(std::move(listeners), std::move(handler),
                                    {.name = "lan-bootstrap",
                                     .idle_timeout = idle_timeout,
                                     .request_timeout = request_timeout,
                                     .max_connections = max_connections,
                                     .max_per_address = max_per_address});
  if (!server) return refuse(fmt::format("LAN_BOOTSTRAP_THREAD_FAIL: {}", server.error()));

  LanUp up{.url = here + "/install", .port = bound, .binder = executable};
  if (const auto own = served.shas.find(served.own_triple); own != served.shas.end()) {
    up.shas.emplace_back(*own);
  }
  for (const auto& pair : served.shas) {
    if (pair.first != served.own_triple) up.shas.emplace_back(pair);
  }
  running_ = Running{.server = *std::move(server), .served = std::move(served), .up = up};
  return up;
}

bool LanBootstrap::stop() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  // Under the lock, so that a start that follows can bind the same port again.
  running_->server->stop();
  running_.reset();
  return true;
}

std::optional<LanUp> LanBootstrap::status() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  LanUp up = running_->up;
  up.already_up = true;
  return up;
}

}  // namespace kiv::update::lan
