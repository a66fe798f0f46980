// Requests to the loopback web server: a request line and headers, answered by the same handler
// that the server runs, over a home that serves its documentation, a directory, a file, an
// attachment and an adapter's web root and documentation, and that knows one other member of its
// subnet. A stand-in for that peer answers what is proxied to it as the owner does, through the
// same routing over a home of its own. Each home also holds a file outside all of them, linked from
// inside each root: no answer carries any of it. A path that the sanitizer keeps stays relative and
// inside, a range stays within the file, and a redirect from the peer stays under its prefix.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/server.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/ascii.h"
#include "base/text/split.h"
#include "check.h"
#include "core/adapter/registration.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "http_input.h"
#include "service/web/docs_tree.h"
#include "service/web/file_answers.h"
#include "service/web/local_server.h"
#include "service/web/registry.h"
#include "service/web/routing.h"
#include "service/web/serve_control.h"

using namespace kiv;

namespace {

constexpr std::string_view secret = "SECRET-OUTSIDE-EVERY-ROOT";
constexpr std::string_view peer_label = "Peer";
constexpr std::string_view peer_node =
    "7e3a5c1f9b2d4e6a8c0b1d3f5e7a9c2b4d6f8e0a1c3b5d7f9e2a4c6b8d0f1e3a";

void link_to_secret(const os::testing::TempDir& dir, const char* link) {
  FUZZ_CHECK(::symlink((dir.path() / "secret.txt").c_str(), (dir.path() / link).c_str()) == 0);
}

struct Fixture {
  os::testing::TempDir dir;
  web::LocalServerSetup setup{
      .home = Home(dir.path() / "home"),
      .docs_root = dir.path() / "home/docs",
      .node_label = "Node",
      .proxy = [this](const web::ProxyTarget& target, const web::ProxyRequest& request) {
        return answer_as_peer(target, request);
      }};
  Home peer_home{dir.path() / "peer"};
  mutable bool proxied = false;  // Whether the last answer was the peer's.

  Fixture() {
    dir.write("secret.txt", secret);
    serve_here();
    register_adapter();
    know_the_peer();
    serve_at_the_peer();
  }

  void serve_here() {
    dir.write("home/docs/index.html", "<p>docs</p>");
    dir.write("home/docs/guide/start.md", "# start");
    dir.write("home/site/index.html", "<p>site</p>");
    dir.write("home/site/sub/x.txt", "x");
    dir.write("home/one.txt", "0123456789");
    for (const char* link : {"home/docs/out", "home/site/out", "home/site/sub/out"}) {
      link_to_secret(dir, link);
    }
    FUZZ_CHECK(::symlink("..", (dir.path() / "home/site/up").c_str()) == 0);
    for (const char* served : {"home/site", "home/one.txt"}) {
      const web::ServeRequest add{web::ServeRequest::Add{.path = dir.path() / served}};
      FUZZ_CHECK(web::apply_at(setup.home, add, 1).has_value());
    }
    dir.write("home/notes.md", "# notes");
    const web::ServeRequest attach{web::ServeRequest::Attach{
        .path = dir.path() / "home/notes.md", .as_name = "notes.md", .ttl_ms = 1ULL << 62}};
    FUZZ_CHECK(web::apply_at(setup.home, attach, 1).has_value());
  }

  // Served at /node/a/tool/ and, by its short path, at /node/tool/; its documentation at
  // /node/a/tool/docs/.
  void register_adapter() {
    dir.write("tool/manifest.toml",
              "[adapter]\nname = 'tool'\nversion = '1.0'\nmin_kiv_core_version = '0.1'\n"
              "web_short_path = 'tool'\ndocs_dir = 'docs'\n");
    FUZZ_CHECK(adapter::register_adapter(setup.home, dir.path() / "tool", 1).has_value());
    FUZZ_CHECK(web::apply_at(setup.home, web::ServeRequest{web::ServeRequest::Reconcile{}}, 1));
    dir.write("home/adapters/tool/docs/index.html", "<p>tool docs</p>");
    link_to_secret(dir, "home/adapters/tool/docs/out");
    dir.write("home/adapters/tool/web/index.html", "<p>tool</p>");
    dir.write("home/adapters/tool/web/app/main.js", "main()");
    link_to_secret(dir, "home/adapters/tool/web/out");
    link_to_secret(dir, "home/adapters/tool/web/app/out");
  }

  // A member of this node's subnet, which the routing proxies every path under its label to.
  void know_the_peer() {
    const auto lab = SubnetName::parse("lab");
    FUZZ_CHECK(lab.has_value());
    FUZZ_CHECK(trust::SubnetStore::update(setup.home, [&](trust::SubnetStore& store) {
      return store.create_subnet(*lab, std::nullopt, os::system_clock());
    }));
    FUZZ_CHECK(trust::RosterStore::update(setup.home, [](trust::RosterStore& roster) {
      roster.merge_entry({.pubkey_hex = std::string(peer_node),
                          .subnet = "lab",
                          .label = std::string(peer_label),
                          .lease_epoch = 1});
    }));
  }

  void serve_at_the_peer() {
    dir.write("peer/docs/index.html", "<p>peer docs</p>");
    dir.write("peer/shared/index.html", "<p>shared</p>");
    dir.write("peer/shared/deep/y.txt", "y");
    for (const char* link : {"peer/docs/out", "peer/shared/out", "peer/shared/deep/out"}) {
      link_to_secret(dir, link);
    }
    const web::ServeRequest add{web::ServeRequest::Add{.path = dir.path() / "peer/shared"}};
    FUZZ_CHECK(web::apply_at(peer_home, add, 1).has_value());
  }

  // As the owner answers a peer's stream, under its own label, with the routing of its browsers.
  http::Response answer_as_peer(const web::ProxyTarget& target,
                                const web::ProxyRequest& request) const {
    proxied = true;
    FUZZ_CHECK(target.node == peer_node);
    FUZZ_CHECK(text::equals_ignoring_ascii_case(target.label, peer_label));
    const std::string own = web::under_node_prefix(request.path, peer_label);
    web::Resolved resolved =
        web::resolve_path(peer_home, peer_home / "docs", peer_label,
                          {.path = own, .query = request.query, .head = request.head});
    FUZZ_CHECK(!std::holds_alternative<web::ProxyTarget>(resolved));
    return web::materialize(std::move(resolved), request.head, request.range);
  }
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

void check_sanitized(const Path& root, std::string_view path) {
  const auto kept = web::sanitize_request_path(path);
  if (!kept) return;
  FUZZ_CHECK(!kept->empty() && !kept->starts_with('/'));
  FUZZ_CHECK(kept->find('\0') == std::string::npos && kept->find('\\') == std::string::npos);
  for (const std::string_view part : text::split(*kept, "/")) FUZZ_CHECK(part != "..");
  const auto located = web::locate_path(root, path, false);
  if (const auto* found = std::get_if<web::Located>(&located)) {
    FUZZ_CHECK(web::lies_under(found->path, *os::canonical(root)));
  }
}

void check_range(const std::optional<std::string>& range) {
  for (const std::uint64_t length : {0ULL, 1ULL, 10ULL}) {
    const auto outcome = web::apply_range(length, range);
    if (const auto* part = std::get_if<web::ByteRange>(&outcome)) {
      FUZZ_CHECK(part->first <= part->last && part->last < length);
    }
  }
}

// A redirect names a place on this server, and a peer's one under the peer's prefix here.
void check_location(const http::Response& answer, bool proxied) {
  for (const auto& [name, value] : answer.headers) {
    if (!text::equals_ignoring_ascii_case(name, "location")) continue;
    FUZZ_CHECK(value.starts_with('/') && !value.starts_with("//"));
    if (proxied) FUZZ_CHECK(value == "/peer" || value.starts_with("/peer/"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& here = fixture();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const http::Request request = fuzz::request_of(text);
  if (const auto host = request.header("host")) (void)http::is_loopback_host(*host);
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  check_sanitized(here.setup.docs_root, path);
  check_sanitized(here.dir.path() / "home/site", path);
  const auto range = request.header("range");
  check_range(range ? std::optional<std::string>(*range) : std::nullopt);

  here.proxied = false;
  const http::Response answer = web::answer_request(here.setup, request);
  FUZZ_CHECK(answer.status >= 200 && answer.status <= 599);
  check_location(answer, here.proxied);
  const std::string body = fuzz::body_of(answer);
  if (answer.status < 300 && !body.empty()) {
    FUZZ_CHECK(secret.find(body) == std::string_view::npos);
  }
  // A refusal may echo the path that was asked for, never more.
  if (text.find(secret) == std::string_view::npos) {
    FUZZ_CHECK(body.find(secret) == std::string::npos);
  }
  return 0;
}
