// Requests to the loopback web server: a request line and headers, answered by the same handler
// that the server runs, over a home that serves its documentation, a directory, a file and an
// attachment. The home also holds a file outside all of them, linked from inside each: no answer
// carries any of it. A path that the sanitizer keeps stays relative and inside, and a range stays
// within the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/server.h"
#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/split.h"
#include "check.h"
#include "http_input.h"
#include "service/web/docs_tree.h"
#include "service/web/file_answers.h"
#include "service/web/local_server.h"
#include "service/web/registry.h"
#include "service/web/serve_control.h"

using namespace kiv;

namespace {

constexpr std::string_view secret = "SECRET-OUTSIDE-EVERY-ROOT";

struct Fixture {
  os::testing::TempDir dir;
  web::LocalServerSetup setup{.home = Home(dir.path() / "home"),
                              .docs_root = dir.path() / "home/docs",
                              .node_label = "Node"};

  Fixture() {
    dir.write("secret.txt", secret);
    dir.write("home/docs/index.html", "<p>docs</p>");
    dir.write("home/docs/guide/start.md", "# start");
    dir.write("home/site/index.html", "<p>site</p>");
    dir.write("home/site/sub/x.txt", "x");
    dir.write("home/one.txt", "0123456789");
    for (const char* link : {"home/docs/out", "home/site/out", "home/site/sub/out"}) {
      FUZZ_CHECK(::symlink((dir.path() / "secret.txt").c_str(), (dir.path() / link).c_str()) == 0);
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

  const http::Response answer = web::answer_request(here.setup, request);
  FUZZ_CHECK(answer.status >= 200 && answer.status <= 599);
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
