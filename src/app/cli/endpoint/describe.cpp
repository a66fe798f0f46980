// kiv endpoint description and role: what an endpoint tells others, and what it is told it is for.
#include "app/cli/endpoint/help.h"
#include "app/cli/endpoint/verbs.h"
#include "base/json/value.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/context/context_store.h"
#include "core/home/caller.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/trust/role_text.h"

namespace kiv::cli {
namespace {

constexpr std::string_view which_endpoint =
    "Which local endpoint (auto-detected from the session if omitted)";

// Runs the verb for the endpoint that was named, or else for the caller's own.
int for_endpoint(const Invocation& call, std::optional<std::string> name,
                 int (*verb)(const Invocation&, const EndpointId&)) {
  if (!name) name = home::detect_self_id(call.home());
  if (!name) return failed("NO_SELF: name an endpoint (--id <id> or $FEN_SESSION_ID)");
  const auto id = checked_id(*name);
  return id ? verb(call, *id) : 2;
}

int print_text_json(const EndpointId& id, std::string_view key,
                    const std::optional<std::string>& text) {
  return print_json(json::Object{{"id", id.str()},
                                 {std::string(key), text ? json::Value(*text) : json::Value()}});
}

int show_description(const Invocation& call, const EndpointId& id) {
  const auto info = home::read_info(home::Perch(call.home(), id));
  if (!info) return failed("NO_ENDPOINT:{}", id);
  if (call.json()) return print_text_json(id, "description", info->resources);
  os::println("{}", text::escape_controls(info->resources.value_or(
                        "(no authored blurb — the node seed advertises, if any)")));
  return 0;
}

int set_description(const Invocation& call, const EndpointId& id) {
  const std::string_view blurb = text::trim(call.text("text"));
  const auto set = home::set_resources(home::Perch(call.home(), id),
                                       blurb.empty() ? std::nullopt : std::optional(blurb));
  if (!set) return failed("DESCRIPTION_FAIL:{}: {}", id, set.error());
  return blurb.empty() ? succeeded("DESCRIPTION_CLEARED:{} (node seed advertises, if any)", id)
                       : succeeded("DESCRIPTION_SET:{}: {}", id, text::escape_controls(blurb));
}

int show_role(const Invocation& call, const EndpointId& id) {
  const auto role = trust::role_text(call.home(), id);
  if (call.json()) return print_text_json(id, "role", role);
  if (!role) {
    return succeeded("(no role set for {} — author one with: kiv endpoint role --overwrite <file>)",
                     id);
  }
  os::print_to(os::Stream::out, *role);
  return 0;
}

// Gives the length of the role.
Result<std::size_t> write_role(const Home& home, const EndpointId& id, const Path& file) {
  const std::string content =
      KIV_TRY(with_context(fmt::format("read {}", file), os::read_text_file(file)));
  const auto store =
      KIV_TRY(with_context("context store", context::ContextStore::open_or_init(home)));
  const Path path = KIV_TRY(store.live_role_path(id));
  const std::string_view role = text::trim_end(content);
  KIV_TRY(with_context("write", os::atomic_write(path, role)));
  KIV_TRY(with_context("commit", store.commit_live(id, fmt::format("role: overwrite ({})", id))));
  return role.size();
}

int overwrite_role(const Invocation& call, const EndpointId& id) {
  if (id == protocol::engine_room_id) {
    return failed(
        "ROLE_IMMUTABLE:{0}: the engine room's role is served from core and has no writer — it is "
        "the same on every node and cannot be overwritten (read it with: kiv endpoint role --id "
        "{0})",
        id);
  }
  const auto length = write_role(call.home(), id, call.text("--overwrite"));
  return length ? succeeded("ROLE_SET:{} ({} bytes)", id, *length)
                : failed("ROLE_FAIL:{}: {}", id, length.error());
}

int cmd_description(const Invocation& call) {
  return for_endpoint(call, std::nullopt, show_description);
}

int cmd_description_show(const Invocation& call) {
  return for_endpoint(call, call.optional_text("id"), show_description);
}

int cmd_description_set(const Invocation& call) {
  return for_endpoint(call, call.optional_text("--id"), set_description);
}

int cmd_role(const Invocation& call) {
  return for_endpoint(call, call.optional_text("--id"),
                      call.has("--overwrite") ? overwrite_role : show_role);
}

}  // namespace

Command endpoint_description_command() {
  return Command("description", "The endpoint's service-description blurb (ex-`resources`)")
      .details(endpoint_help::description)
      .runs(cmd_description)
      .subcommand(Command("set", endpoint_help::description_set)
                      .positional("text", "The blurb text (\"\" clears)")
                      .option("--id", which_endpoint)
                      .runs(cmd_description_set))
      .subcommand(
          Command("show", "Show a local endpoint's authored blurb (the bare `description` view)")
              .optional_positional("id", "The local endpoint id (auto-detected if omitted)")
              .runs(cmd_description_show));
}

Command endpoint_role_command() {
  return Command("role", endpoint_help::role)
      .option("--id", which_endpoint)
      .option("--overwrite", "Replace the role with the contents of <file> (the only writer)",
              {.type = as_path})
      .runs(cmd_role);
}

}  // namespace kiv::cli
