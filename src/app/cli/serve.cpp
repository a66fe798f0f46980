/*
 * Registers, removes and lists locally served paths by asking the running daemon. Each handler
 * builds a ServeRequest and passes it to run_serve, which makes sure that the daemon runs, sends
 * the request over the control socket and gives the reply to report_answer. Printing needs the
 * node's name and port as well, since a served entry does not hold its full URL. absolute_normal
 * prepares a typed path before it leaves this process.
 */
#include "app/cli/serve.h"

#include "app/cli/family.h"
#include "base/json/shape.h"
#include "base/os/file.h"
#include "core/home/caller.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/web/local_url.h"
#include "service/web/serve_control.h"
#include "service/web/served_names.h"

namespace kiv::cli {
namespace {

using web::ServedEntry;
using web::ServeRequest;
using web::ServeResult;

// One row of `serve list --json`.
struct EntryView {
  // Flattened by shape_of, so the entry's own fields stand beside url in the row and not in an
  // object of their own.
  ServedEntry entry;
  std::string url;
  std::optional<std::string> alias_url;
};

// The shape is built on the first call and shared by later ones, so the returned reference stays
// valid.
const json::Shape<EntryView>& shape_of(json::For<EntryView>) {
  static const json::Shape<EntryView> shape{
      json::flattened(&EntryView::entry),
      json::required("url", &EntryView::url),
      json::optional("alias_url", &EntryView::alias_url),
  };
  return shape;
}

// The lines after the first are printed only for values that the entry has. The lifetime is
// counted from the registration time, not from now.
void print_entry(const ServedEntry& entry, std::string_view label, std::uint16_t port) {
  os::println("{} -> {} [{}]", entry.path, web::entry_url(label, port, entry), entry.id);
  if (const auto alias = web::alias_url(label, port, entry)) os::println("  alias: {}", *alias);
  if (entry.ttl_ms) os::println("  ttl: {}ms from {}", *entry.ttl_ms, entry.registered_at_ms);
  if (entry.audience) os::println("  audience: {}", *entry.audience);
  if (entry.origin) os::println("  origin: {}", *entry.origin);
}

// The node and port are looked up before anything else, so a failure there is reported even for an
// empty list.
int print_listed(const Home& home, const std::vector<ServedEntry>& entries, bool as_json) {
  const auto here = web::node_and_port(home);
  if (!here) return failed("{}", here.error());
  if (as_json) {
    // An empty list still goes out as JSON; the sentence about no resources belongs to the human
    // view alone.
    std::vector<EntryView> rows;
    for (const ServedEntry& entry : entries) {
      rows.push_back({entry, web::entry_url(here->node, here->port, entry),
                      web::alias_url(here->node, here->port, entry)});
    }
    os::println("{}", json::write_pretty(rows));
    return 0;
  }
  if (entries.empty()) os::println("No served resources registered.");
  for (const ServedEntry& entry : entries) print_entry(entry, here->node, here->port);
  return 0;
}

// The reply is a variant, and each branch handles the kinds it knows. Only a listing honors
// as_json; the other answers print the same text either way.
int report_answer(const Home& home, const ServeResult& answer, bool as_json) {
  using R = ServeResult;
  if (const auto* refused = std::get_if<R::Refused>(&answer)) return failed("{}", refused->error);
  if (const auto* removed = std::get_if<R::Removed>(&answer)) {
    os::println("REMOVED: {} [{}] (source retained)", removed->entry.served_name,
                removed->entry.id);
    return 0;
  }
  if (const auto* listed = std::get_if<R::Listed>(&answer)) {
    return print_listed(home, listed->entries, as_json);
  }
  // An added entry and an attached one are printed alike, so both lead to one pointer. It points
  // into answer and is valid only as long as that is.
  const ServedEntry* entry = nullptr;
  if (const auto* one = std::get_if<R::Entry>(&answer)) entry = &one->entry;
  if (const auto* attached = std::get_if<R::Attached>(&answer)) entry = &attached->entry;
  if (entry) {
    const auto here = web::node_and_port(home);
    if (!here) return failed("{}", here.error());
    print_entry(*entry, here->node, here->port);
    if (const auto* attached = std::get_if<R::Attached>(&answer)) {
      os::println("  attachment snapshot: {} bytes", attached->bytes);
    }
    return 0;
  }
  if (std::holds_alternative<R::Missing>(answer)) return 0;
  return failed("SERVE_UNEXPECTED_REPLY: docs status");
}

// The daemon is checked first so that its absence is told apart from a failed exchange:
// SERVE_DAEMON_ERROR for the one, SERVE_CONTROL_ERROR for the other.
int run_serve(const Invocation& call, const ServeRequest& request) {
  const Home& home = call.home();
  if (auto started = ipc::require_running(home); !started) {
    return failed("SERVE_DAEMON_ERROR: {}", started.error());
  }
  const auto answer = web::call(ipc::seed_socket_name(home), request);
  if (!answer) return failed("SERVE_CONTROL_ERROR: {}", answer.error());
  return report_answer(home, *answer, call.json());
}

int cmd_serve_add(const Invocation& call) {
  // A relative path has meaning only in this process's working directory, so it is made absolute
  // before it goes to the daemon.
  const auto path = absolute_normal(call.text("path"));
  if (!path) return failed("SERVE_PATH_ERROR: {}", path.error());
  return run_serve(call,
                   ServeRequest{ServeRequest::Add{.path = *path,
                                                  .as_name = call.optional_text("--as"),
                                                  .origin = home::detect_self_id(call.home())}});
}

int cmd_serve_rm(const Invocation& call) {
  return run_serve(call, ServeRequest{ServeRequest::Remove{call.text("name_or_id")}});
}

int cmd_serve_list(const Invocation& call) {
  return run_serve(call, ServeRequest{ServeRequest::List{}});
}

}  // namespace

// Works on the text of the path alone: nothing has to exist, and symbolic links are not followed,
// so link/.. cancels out whatever the link points to. From /home/u, ../x/./y becomes
// /home/u/../x/./y and then /home/x/y.
Result<Path> absolute_normal(std::string_view typed) {
  if (typed.empty()) return fail(ErrorKind::invalid_input, "cannot make an empty path absolute");
  Path path(typed);
  if (!path.is_absolute()) path = KIV_TRY(os::current_directory()) / path;
  Path normal = "/";
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    // A trailing slash shows up as an empty last part; appending it would put the slash back, so
    // docs/ and docs give the same path.
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      // At the root there is nothing left to take away, so /../a gives /a.
      if (normal.has_relative_path()) normal = normal.parent_path();
      continue;
    }
    normal /= part;
  }
  return normal;
}

// The typed name_or_id goes to the daemon unexamined, so nothing on this side tells a name from an
// id.
Command serve_command() {
  return Command("serve", "Register local files and directories for node-prefixed HTTP serving")
      .subcommand(
          Command("add",
                  "Serve a file or directory at its current path. Edits are visible; removing the "
                  "source makes its URL answer not found")
              .positional("path", "The file or directory")
              .option("--as", "Choose a served name; collisions receive a stable numbered suffix")
              .runs(cmd_serve_add))
      .subcommand(Command("rm", "Stop serving an entry by name or id. Does not delete the source")
                      .positional("name_or_id", "A served name or an entry id")
                      .runs(cmd_serve_rm))
      .subcommand(Command("list", "List exposed paths and their URLs. Supports --json")
                      .runs(cmd_serve_list))
      .subcommand(serve_lan_command())
      .subcommand(serve_lan_firewall_command());
}

}  // namespace kiv::cli
