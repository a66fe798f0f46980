/*
 * Checks the routing table by asking for paths and comparing short summaries of the answers, then
 * the parts around it: byte ranges, the re-rooting of proxied paths and the local server's
 * sockets. Routing tests run against a temporary home whose files, adapters and registry are set
 * up first, with no server or network between. Only the LocalServer tests open real ports.
 */
#include "service/web/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/socket.h"
#include "core/adapter/testing/install.h"
#include "core/home/testing/test_home.h"
#include "service/web/docs_tree.h"
#include "service/web/file_answers.h"
#include "service/web/local_server.h"
#include "service/web/serve_control.h"

namespace kiv::web {
namespace {

// One shape for each kind of answer, so that a table row can state what it expects as a status and
// a string.
struct Seen {
  // Stays 0 for a proxy target, which has no status until the peer has answered.
  std::uint16_t status = 0;
  std::string body;  // Or the location of a redirect, or "FILE <name>".

  bool operator==(const Seen&) const = default;
  // GoogleTest finds this by its name and uses it to print a failed comparison readably.
  friend void PrintTo(const Seen& seen, std::ostream* out) {
    *out << seen.status << " " << ::testing::PrintToString(seen.body);
  }
};

// Flattens the answer. A file counts as 200 and is known by its name alone, its content unread; a
// response with a location shows that in place of its body.
Seen seen(Resolved resolved) {
  if (const auto* file = std::get_if<FileAnswer>(&resolved)) {
    return {200, "FILE " + file->path.filename().native()};
  }
  if (const auto* proxy = std::get_if<ProxyTarget>(&resolved)) return {0, "PROXY " + proxy->label};
  const auto& answer = std::get<http::Response>(resolved);
  for (const auto& [name, value] : answer.headers) {
    if (name == "location") return {answer.status, value};
  }
  return {answer.status, std::get<std::string>(answer.body)};
}

struct Routes : ::testing::Test {
  home::testing::TestHome home;

  // Splits at the first "?" as a server would. "/?" therefore carries an empty query and "/"
  // carries none, a difference that the redirects keep. The label is given as "Node" so that its
  // lowering shows.
  Seen get(std::string_view target) {
    const auto question = target.find('?');
    std::optional<std::string> query;
    if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
    return seen(resolve_path(home, home / "docs", "Node",
                             {.path = target.substr(0, question), .query = query}));
  }

  // Registers at time 1 with no lifetime, so these entries do not expire under the real clock.
  void serve(const Path& path, std::optional<std::string> name = std::nullopt) {
    const auto added = apply_at(
        home, ServeRequest{ServeRequest::Add{.path = home / path, .as_name = std::move(name)}}, 1);
    // A failure here leaves only this helper and not the test that called it.
    ASSERT_TRUE(added) << added.error().text;
  }
};

// Both the copy that adding makes and an adapter read in place from its folder, while it is added.
TEST_F(Routes, AnAdaptersDocumentsAreServedWhetherCopiedOrReadInPlace) {
  home.dir.write("sources/copied/docs/index.html", "c");
  home.dir.write("sources/inplace/docs/index.html", "p");
  adapter::testing::install(home, "copied", "docs_dir = 'docs'\n");
  adapter::testing::install(home, "inplace",
                            "docs_dir = 'docs'\n[update]\navenue = 'delegated'\ncommand = 'up'\n");
  EXPECT_EQ(get("/node/a/copied/docs/"), (Seen{200, "FILE index.html"}));
  EXPECT_EQ(get("/node/a/inplace/docs/"), (Seen{200, "FILE index.html"}));

  // Taking the adapter out is enough to end its pages: the files are still in their folder, but
  // the very next request no longer finds them.
  ASSERT_TRUE(adapter::deregister(home, "inplace"));
  EXPECT_EQ(get("/node/a/inplace/docs/"), (Seen{404, "NOT_FOUND: facet a adapter inplace docs\n"}));
}

TEST_F(Routes, TheUrlSpaceOfThisNode) {
  home.dir.write("docs/index.html", "i");
  home.dir.write("docs/a/b.html", "b");
  home.dir.write("docs/guide/page.html", "g");
  home.dir.write("site/index.html", "s");
  home.dir.write("site/sub/x.txt", "x");
  home.dir.write("one.txt", "1");
  serve("site");
  serve("one.txt");
  // Rows that look alike differ in where they are decoded. "do%63s" decodes to "docs" and works,
  // while "%2F" decodes to a slash, so the segment holding it is refused. The last row expects the
  // file's content and not "FILE b.html": paths of the tree are answered there with a full
  // response, paths of the docs facet with a file to send.
  const std::pair<std::string_view, Seen> cases[] = {
      {"/", {302, "/node/"}},
      {"/?x=1", {302, "/node/?x=1"}},
      {"/?", {302, "/node/?"}},
      {"/NODE", {302, "/node/"}},
      {"/node/", {302, "/node/docs/"}},
      {"/node/docs", {302, "/node/docs/"}},
      {"/node/docs/", {200, "FILE index.html"}},
      {"/node/do%63s/a/b.html", {200, "FILE b.html"}},
      {"/node/DOCS/", {404, "FACET_NOT_FOUND: DOCS\n"}},
      {"/node/a/", {404, "FACET_NOT_FOUND: a\n"}},
      {"/node/bin", {404, "FACET_UNAVAILABLE: bin\n"}},
      {"/node/install/x", {404, "FACET_UNAVAILABLE: install\n"}},
      {"/node%2Fdocs/", {400, "BAD_PATH: expected one node segment\n"}},
      {"/node/%2F/", {400, "BAD_PATH: expected one facet segment\n"}},
      {"/node/../x", {400, "BAD_PATH: rejected by the docs-root sanitizer\n"}},
      {"/node/f/site?q", {302, "/node/f/site/?q"}},
      {"/node/f/site/", {200, "FILE index.html"}},
      {"/node/f/site/sub/x.txt", {200, "FILE x.txt"}},
      {"/node/f/site/sub/", {404, "NOT_FOUND: /sub/\n"}},
      {"/node/f/one.txt", {200, "FILE one.txt"}},
      {"/node/f/one.txt/x", {404, "NOT_FOUND: served resource one.txt\n"}},
      {"/node/f/nosuch", {404, "NOT_FOUND: served resource nosuch\n"}},
      {"/node/one.txt", {404, "FACET_NOT_FOUND: one.txt\n"}},  // No short alias.
      {"/node/m/abcdefgh", {404, "NOT_FOUND: message abcdefgh\n"}},
      {"/node/m/%2F", {400, "BAD_PATH: expected one message-id segment\n"}},
      {"/docs/x", {404, "NOT_FOUND: /docs/x\n"}},
      {"/nosuch/x", {404, "NOT_FOUND: /nosuch/x (no node that this one knows is named nosuch)\n"}},
      {"/guide/gone.html", {404, "NOT_FOUND: /guide/gone.html\n"}},  // A folder of the tree.
      {"/a%20b.html", {404, "NOT_FOUND: /a b.html\n"}},
      {"/%2e%2e/x", {400, "BAD_PATH: rejected by the docs-root sanitizer\n"}},
      {"/a%zz", {400, "BAD_PATH: rejected by the docs-root sanitizer\n"}},
      {"/c:x", {400, "BAD_PATH: rejected by the docs-root sanitizer\n"}},
      {"/a/./b.html", {200, "b"}},  // A top-level facet name is a path of the tree.
  };
  // The target is printed with each mismatch and the loop goes on, so one run shows all the rows
  // that fail.
  for (const auto& [target, expected] : cases) {
    const Seen got = get(target);
    EXPECT_EQ(got.status, expected.status) << target;
    EXPECT_EQ(got.body, expected.body) << target;
  }
}

TEST_F(Routes, TheDocumentationTreeStaysInsideItsRoot) {
  // Nothing has been written under docs yet, and the answer says so instead of giving a plain 404.
  EXPECT_EQ(get("/node/docs/").body,
            fmt::format("NO_DOCS_LANDED: no docs bundle has landed at {0} yet.\nTo land one, "
                        "unpack a release's docs.tar.gz, or the one that `scripts/build-docs OUT` "
                        "makes of a source tree, there (`mkdir -p {0} && tar -xzf docs.tar.gz -C "
                        "{0}`), then reload this page.\n",
                        home / "docs"));
  // A path that names no node is not taken for a page of the manual that has yet to land.
  EXPECT_EQ(get("/nosuch/f/README.md").body,
            "NOT_FOUND: /nosuch/f/README.md (no node that this one knows is named nosuch)\n");
  // A single segment is taken for a file of the tree and not for an unknown node, so it gets the
  // tree's own message.
  EXPECT_THAT(get("/favicon.ico").body, ::testing::StartsWith("NO_DOCS_LANDED: "));
  home.dir.write("secret.txt", "s");
  home.dir.write("docs/style.CSS", "c");
  // One link leads out of the tree and one stays inside it. The first gives 404 although its
  // target can be read; the second is followed.
  ASSERT_TRUE(os::create_symlink(home / "secret.txt", home / "docs" / "out.txt"));
  ASSERT_TRUE(os::create_symlink(home / "docs" / "style.CSS", home / "docs" / "alias.txt"));
  EXPECT_EQ(get("/node/docs/out.txt").status, 404);
  const auto alias = locate_path(home / "docs", "alias.txt", false);
  ASSERT_TRUE(std::holds_alternative<Located>(alias));
  // The type comes from the name asked for, "alias.txt", and not from the stylesheet it points to.
  EXPECT_EQ(std::get<Located>(alias).content_type, "text/plain; charset=utf-8");
  // The extension is compared without regard to case, and one that is not known, as below, gives
  // the general binary type.
  EXPECT_EQ(content_type_for("style.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("x.tar.gz"), "application/octet-stream");
}

TEST_F(Routes, ExpiredAndForeignEntriesAreNotServed) {
  home.dir.write("a.txt", "a");
  serve("a.txt");
  const auto scoped = apply_at(home,
                               ServeRequest{ServeRequest::AddScoped{
                                   .path = home / "a.txt", .ttl_ms = 1000, .audience = "bob"}},
                               1);
  ASSERT_TRUE(scoped);
  // A lasting entry keeps its lifetime when someone asks for it scoped.
  EXPECT_EQ(std::get<ServeResult::Entry>(*scoped).entry.ttl_ms, std::nullopt);
  // Had the lifetime been taken over, the entry would have ended at 1001, long past by the real
  // clock that requests go by.
  EXPECT_EQ(get("/node/f/a.txt").status, 200);

  home.dir.write("b.txt", "b");
  // The time given here is the registry's only: adding believes it, whereas a request uses the
  // real clock. An entry made at 1 is thus alive for an add at 2 and long expired for a request.
  const auto b = [&](std::string audience, std::uint64_t now) {
    return apply_at(home,
                    ServeRequest{ServeRequest::AddScoped{
                        .path = home / "b.txt", .ttl_ms = 1000, .audience = std::move(audience)}},
                    now);
  };
  const auto first = b("bob", 1);
  ASSERT_TRUE(first);
  // At 2 bob's entry still has until 1001, so it is not handed to another audience.
  const auto other = b("eve", 2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::permission_denied);
  EXPECT_EQ(get("/node/f/b.txt").body, "NOT_FOUND: served resource b.txt\n");  // Expired at 1001.
  // Expired but not yet reaped: a fresh entry under the same name.
  const auto fresh = b("eve", os::now_ms());
  ASSERT_TRUE(fresh);
  const ServedEntry& renewed = std::get<ServeResult::Entry>(*fresh).entry;
  // A new id shows that the old entry was replaced and not extended. The name stays "b.txt" with
  // no number, since the path is still its owner.
  EXPECT_NE(renewed.id, std::get<ServeResult::Entry>(*first).entry.id);
  EXPECT_EQ(renewed.served_name, "b.txt");
  EXPECT_EQ(get("/node/f/b.txt").status, 200);
}

TEST(Ranges, OneByteRangeOfATenByteFile) {
  struct Case {
    std::optional<std::string> range;
    std::uint16_t status;
    std::uint64_t start, length;
  };
  // Three outcomes for a file of 10 bytes. A range that can be met gives 206, cut to the file:
  // "-3" starts at 7, "-20" becomes the whole, "8-100" leaves 2 bytes. One that is well formed but
  // selects nothing gives 416, such as "10-", since the last byte is 9. Anything else, such as
  // "4-2", several ranges or another unit, is ignored and the whole file goes out with 200.
  const Case cases[] = {
      {std::nullopt, 200, 0, 10}, {"bytes=0-4", 206, 0, 5},      {"bytes=5-", 206, 5, 5},
      {"bytes=-3", 206, 7, 3},    {"bytes=-20", 206, 0, 10},     {"bytes=8-100", 206, 8, 2},
      {"bytes=+2-+3", 206, 2, 2}, {" bytes= 2 - 3 ", 206, 2, 2}, {"bytes=10-", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},    {"bytes=4-2", 200, 0, 10},     {"bytes=0-1,3-4", 200, 0, 10},
      {"bytes=x-3", 200, 0, 10},  {"bytes=3", 200, 0, 10},       {"Bytes=0-4", 200, 0, 10},
      {"items=0-4", 200, 0, 10},  {"bytes=-", 200, 0, 10},       {"bytes=1-2-3", 200, 0, 10},
  };
  for (const Case& c : cases) {
    // Planning needs only the size, so no file is written for it.
    const FilePlan plan = plan_file(10, "text/plain", c.range);
    EXPECT_EQ(plan.status, c.status) << c.range.value_or("none");
    EXPECT_EQ(plan.start, c.start) << c.range.value_or("none");
    EXPECT_EQ(plan.length, c.length) << c.range.value_or("none");
  }
  // A refusal still tells the client the size, so that it can ask again within it.
  EXPECT_EQ(plan_file(10, "t", "bytes=10-").content_range, "bytes */10");
  // An empty file has no first byte, so even "0-" cannot be met; without a range it is an ordinary
  // 200.
  EXPECT_EQ(plan_file(0, "t", "bytes=0-").status, 416);
  EXPECT_EQ(plan_file(0, "t", std::nullopt).status, 200);
}

}  // namespace
}  // namespace kiv::web

namespace kiv::web {
namespace {

TEST(ProxyPaths, AnotherNodesPathsAreReRootedUnderItsLabel) {
  // The first segment is replaced, whatever it was, by the lowered label. Repeated leading slashes
  // are dropped with it, and a path of nothing but slashes has no segment to replace.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/Alpha/f/x.txt", "/beta/f/x.txt"},
      {"/alpha", "/beta"},
      {"/alpha/", "/beta/"},
      {"///", "///"},
      {"//a/b", "/beta/b"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(under_node_prefix(path, "Beta"), expected);

  // The header is found in either spelling. "//x/y" stays as it is because in a Location two
  // slashes name another host, although the same form in a request path is re-rooted above.
  http::Response moved{.status = 302,
                       .headers = {{"Location", "/a/b"}, {"location", "//x/y"}, {"location", "/"}}};
  relabel_location(moved, "Beta");
  EXPECT_EQ(moved.headers[0].second, "/beta/b");
  EXPECT_EQ(moved.headers[1].second, "//x/y");
  EXPECT_EQ(moved.headers[2].second, "/");  // Only slashes: nothing to re-root.
  // The same header in an answer that is no redirect is left alone.
  http::Response fine{.status = 200, .headers = {{"location", "/a/b"}}};
  relabel_location(fine, "Beta");
  EXPECT_EQ(fine.headers[0].second, "/a/b");
}

// A browser asks ::1 first for localhost: a port that another process holds there is not served
// on 127.0.0.1 alone, for that process would answer for it.
TEST(LocalServer, DoesNotStartWhereAnotherHoldsItsPortOnEitherLoopback) {
  const home::testing::TestHome home;
  for (const char* taken : {"127.0.0.1", "::1"}) {
    // Port 0 lets the system choose a free port. `held` keeps it occupied on this one address
    // while the server tries to start on the same number.
    auto held = http::Listener::bind(taken, 0);
    if (!held) GTEST_SKIP() << "no " << taken << " here: " << held.error().text;
    const auto server = LocalServer::start(
        {.home = home, .docs_root = home / "docs", .node_label = "Node", .port = held->port()});
    ASSERT_FALSE(server) << taken;
    // The same error for either address, so the caller need not know which of the two was taken.
    EXPECT_EQ(server.error().kind, ErrorKind::address_in_use) << taken;
  }
  // Any free port is one free on both.
  const auto any =
      LocalServer::start({.home = home, .docs_root = home / "docs", .node_label = "N"});
  // With no port asked for, the server has to find one by itself, and this must succeed.
  ASSERT_TRUE(any) << any.error().text;
}

TEST(LocalServer, ClosesAConnectionThatStaysSilent) {
  const home::testing::TestHome home;
  // 200 ms is far below the 5 seconds that the client will wait, so a close by the server and a
  // client that gives up cannot be confused.
  const auto server = LocalServer::start({.home = home,
                                          .docs_root = home / "docs",
                                          .node_label = "Node",
                                          .idle_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(server) << server.error().text;
  auto silent = os::Socket::connect_tcp(fmt::format("127.0.0.1:{}", (*server)->port()),
                                        std::chrono::seconds(5));
  ASSERT_TRUE(silent);
  // The request line alone, without the empty line that ends the headers, so the server never has
  // a whole request to answer.
  ASSERT_TRUE(os::write_all(silent->fd(), "GET / HTTP/1.1\r\n"));  // And never the rest.
  const auto rest = os::read_to_end(silent->fd(), SIZE_MAX, std::chrono::seconds(5));
  ASSERT_TRUE(rest) << rest.error().text;
  // The connection ends with no bytes sent: a silent client gets a close and not an error page.
  EXPECT_EQ(*rest, "");
}

}  // namespace
}  // namespace kiv::web
