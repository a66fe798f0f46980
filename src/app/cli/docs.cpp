#include <chrono>

#include "app/cli/family.h"
#include "base/os/file.h"
#include "base/os/spawn.h"
#include "link/ipc/daemon_control.h"
#include "service/web/docs_tree.h"
#include "service/web/local_url.h"

namespace kiv::cli {
namespace {

Result<std::string> find_docs(const Home& home) {
  const web::NodeAndPort here = KIV_TRY(web::node_and_port(home));
  return web::docs_url(here.node, here.port);
}

// The daemon serves whatever bundle has been unpacked in <home>/docs, and must be running to.
Result<std::string> serve_docs(const Home& home) {
  const Path root = home / "docs";
  if (!os::is_file(root / "index.html")) {
    return fail(
        "DOCS_NOT_LANDED: no docs bundle has landed at {} yet — {}, then run `kiv docs` again",
        root, web::docs_landing_advice(root));
  }
  if (auto started = ipc::require_running(home); !started) {
    return fail("DOCS_DAEMON_ERROR: {}", started.error());
  }
  return find_docs(home);
}

// An opener that finds no browser says so at once; one that has handed the page over, or runs a
// browser in its place, is left to it.
constexpr auto opener_verdict_wait = std::chrono::seconds(2);

int cmd_docs(const Invocation& call) {
  const auto url = serve_docs(call.home());
  if (!url) return failed("{}", url.error());
  const auto browser = os::spawn({.name = "xdg-open", .args = {*url}});
  if (!browser) return failed("DOCS_OPEN_FAIL: {} — read them at {}", browser.error(), *url);
  const auto ended = browser->wait_for(opener_verdict_wait);
  if (ended && *ended && !(*ended)->success()) {
    return failed("DOCS_OPEN_FAIL: xdg-open opened no browser ({}) — read them at {}",
                  (*ended)->text(), *url);
  }
  os::println("Opened {}", *url);
  return 0;
}

int cmd_docs_url(const Invocation& call) {
  const auto url = find_docs(call.home());
  if (!url) return failed("{}", url.error());
  os::println("{}", *url);
  return 0;
}

}  // namespace

Command docs_command() {
  return Command("docs", "The node-local docs: open them in your browser, or print their URL")
      .details(
          "Every release ships a version-matched docs bundle; the daemon serves it on loopback. "
          "Bare `kiv docs` opens the browser; `kiv docs url` prints the resolved URL for tools and "
          "agents.")
      .subcommand(Command("url", "Print the resolved node-local docs URL (honoring port overrides)")
                      .runs(cmd_docs_url))
      .runs(cmd_docs);
}

}  // namespace kiv::cli
