#include <fcntl.h>
#include <unistd.h>

#include "app/cli/family.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/this_process.h"
#include "base/text/ascii.h"
#include "base/text/escape.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/protocol/version.h"
#include "link/ipc/daemon_control.h"
#include "service/web/local_url.h"

namespace kiv::cli {
namespace {

constexpr int refused_status = 3;

struct FetchTarget {
  std::string node;  // In ASCII lower case.
  std::string path;  // "/" and all after the node segment, still encoded.
};

Result<FetchTarget> parse_target(std::string_view typed) {
  const std::string_view t = text::trim(typed);
  if (t.empty()) return fail("FETCH_URL_INVALID: an empty url names nothing");
  std::string_view path = t;
  if (const auto scheme_end = t.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = t.substr(0, scheme_end);
    if (!text::equals_ignoring_ascii_case(scheme, "http") &&
        !text::equals_ignoring_ascii_case(scheme, "https")) {
      return fail("FETCH_URL_INVALID: unsupported scheme {}", json::quote(scheme));
    }
    const std::string_view after = t.substr(scheme_end + 3);
    const auto slash = after.find('/');
    if (slash == std::string_view::npos) {
      return fail("FETCH_URL_INVALID: {} names a host but no node-prefixed path", t);
    }
    path = after.substr(slash);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) {
    return fail("FETCH_URL_INVALID: {} carries a node but no path below it (want <node>/f/<name>)",
                t);
  }
  const std::string_view node = path.substr(0, slash);
  const std::string_view rest = path.substr(slash + 1);
  if (node.empty() || rest.empty()) {
    return fail("FETCH_URL_INVALID: {} is not a node-prefixed path (want <node>/f/<name>)", t);
  }
  return FetchTarget{text::ascii_lower(node), "/" + std::string(rest)};
}

Result<Path> default_destination(std::string_view path) {
  std::string_view segment;
  for (std::size_t at = 0; at < path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    if (slash > at) segment = path.substr(at, slash - at);
    at = slash + 1;
  }
  if (segment.empty()) {
    return fail("FETCH_DEST_UNKNOWN: {} has no final segment to name a file after", path);
  }
  const std::string quoted = json::quote(segment);
  auto name = text::percent_decode(segment);
  if (!name) {
    const bool truncated = name.error().kind == ErrorKind::unexpected_eof;
    return fail("FETCH_URL_INVALID: {} escape in {}", truncated ? "truncated" : "bad", quoted);
  }
  if (!text::is_valid_utf8(*name)) return fail("FETCH_URL_INVALID: {} is not UTF-8", quoted);
  if (name->empty() || *name == "." || *name == ".." ||
      name->find_first_of("/\\") != std::string::npos) {
    return fail("FETCH_DEST_UNKNOWN: {} does not name a file; pass a destination explicitly",
                quoted);
  }
  return Path(*name);
}

std::uint64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

// Into a temporary file beside the destination, flushed and renamed over it: the destination
// keeps its old bytes or gets all the new ones.
class AtomicDestination {
 public:
  static Result<AtomicDestination> open(const Path& dest) {
    // The user's file, not kiv's: it and its folders have the modes that the user's umask gives.
    const os::InheritedFileMask users;
    const Path dir = dest.has_parent_path() ? dest.parent_path() : Path(".");
    KIV_TRY(os::create_directories(dir));
    std::string name = dest.filename().native();
    if (name.empty() || !text::is_valid_utf8(name)) name = "download";
    const Path temporary =
        dir / fmt::format(".{}.kiv-fetch-{}-{}", name, os::own_pid(), unix_nanos());
    os::Fd fd = KIV_TRY(os::open_file(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return AtomicDestination(dest, temporary, std::move(fd));
  }

  AtomicDestination(AtomicDestination&&) = default;
  ~AtomicDestination() {
    if (!committed_ && fd_) std::ignore = os::remove_file(temporary_);
  }

  Result<> write(std::string_view piece) { return os::write_all(fd_, piece); }

  Result<> commit() {
    KIV_TRY(os::checked(::fsync(fd_.get())));
    fd_.reset();
    KIV_TRY(os::rename(temporary_, dest_));
    committed_ = true;
    return {};
  }

 private:
  AtomicDestination(Path dest, Path temporary, os::Fd fd)
      : dest_(std::move(dest)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

  Path dest_;
  Path temporary_;
  os::Fd fd_;
  bool committed_ = false;
};

int cmd_fetch(const Invocation& call) {
  const auto target = parse_target(call.text("url"));
  if (!target) return failed("{}", target.error());
  auto dest = call.optional_text("dest").transform([](const std::string& d) { return Path(d); });
  if (!dest) {
    auto named = default_destination(target->path);
    if (!named) return failed("{}", named.error());
    dest = *named;
  }
  if (os::link_info(*dest) && !call.has("--force")) {
    return failed("FETCH_DEST_EXISTS: {} (pass --force to overwrite)", *dest);
  }
  if (auto started = ipc::require_running(call.home()); !started) {
    return failed("FETCH_DAEMON_ERROR: {}", started.error());
  }
  const auto here = web::node_and_port(call.home());
  if (!here) return failed("{}", here.error());
  const std::string url =
      fmt::format("http://localhost:{}/{}{}", here->port, target->node, target->path);
  const std::string target_path = "/" + target->node + target->path;
  std::optional<AtomicDestination> out;
  std::optional<Error> write_failure;
  std::string text_body;  // Of an answer other than 200, whose first bytes say why.
  const auto on_head = [&](std::uint16_t status) -> Result<http::BodySink> {
    if (status != 200) {
      return http::BodySink([&](std::string_view piece) -> Result<> {
        text_body.append(piece.substr(0, 64 * 1024 - std::min(text_body.size(), 64 * 1024ul)));
        return {};
      });
    }
    auto opened = AtomicDestination::open(*dest);
    if (!opened) {
      write_failure = opened.error();
      return fail(opened.error());
    }
    out.emplace(*std::move(opened));
    return http::BodySink([&](std::string_view piece) -> Result<> {
      auto written = out->write(piece);
      if (!written) write_failure = written.error();
      return written;
    });
  };
  const auto status =
      http::get(fmt::format("127.0.0.1:{}", here->port), fmt::format("localhost:{}", here->port),
                target_path, on_head, {.user_agent = fmt::format("kiv/{}", product_version)});
  if (write_failure) return failed("FETCH_WRITE_ERROR: {}: {}", *dest, *write_failure);
  if (!status) return failed("FETCH_UNREACHABLE: {}: {}", url, status.error());
  if (*status == 200) {
    if (auto done = out->commit(); !done) {
      return failed("FETCH_WRITE_ERROR: {}: {}", *dest, done.error());
    }
    os::println("{}", *dest);
    return 0;
  }
  const std::string reason(text::trim(text_body));
  if (*status == 403) {
    os::eprintln("FETCH_REFUSED: {}: {}", url,
                 reason.empty() ? "the owner refused this request" : reason);
    return refused_status;
  }
  return failed("FETCH_FAILED: {}: HTTP {}: {}", url, *status, reason);
}

}  // namespace

Command fetch_command() {
  return Command("fetch", "Pull a served file to a local path")
      .long_about(
          "Pull a served file to a local path.\n\n`kiv fetch <node>/f/<name> [dest]`. Exit 0 wrote "
          "the file, 3 the owner refused it (an access decision — do not retry), 1 everything "
          "else.")
      .positional("url", "A full node-prefixed URL, or the `<node>/f/<name>` shorthand")
      .optional_positional("dest",
                           "Where to write it; defaults to the served name in this directory")
      .flag("--force", "Overwrite an existing destination")
      .runs(cmd_fetch);
}

}  // namespace kiv::cli
