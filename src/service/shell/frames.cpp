/*
 * Builds the event texts that an owner sends its shells, stamps them with a MAC and puts them in
 * the shell's spool. A caller composes a frame, passes it through stamp_frame and hands the result
 * to one of the two spool functions, which take the stamped text as it is and check nothing. When
 * the link token changes, waiting rows are moved to the new key, either in bulk by
 * restamp_pending_at or singly by restamp_for_drain. For commands, vocab_check first turns
 * positional arguments into the JSON body.
 */
#include "service/shell/frames.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/split.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/protocol/event.h"

namespace kiv::shell {
namespace {

using protocol::Attributes;

// The sender of the mirrored I/O events, which alone are bounded.
constexpr std::string_view mirror_sender = "shell-link";

// An absent number writes no attribute at all, so a reader can tell it from seq="0".
void add_seq(Attributes& attributes, std::optional<std::uint64_t> seq) {
  if (seq) attributes.push_back({"seq", std::to_string(*seq)});
}

// The row is split at its first space: the MAC comes before it, and the frame after it may hold
// more spaces. A row with no space counts as unverified.
bool verifies(const LinkKey& key, std::string_view row) {
  const auto halves = text::split_once(row, " ");
  return halves && verify_frame_mac(key, halves->after, halves->before);
}

// Both callers check the row with verifies first, so the fallback for a row without a space is not
// reached from them.
std::string_view frame_of(std::string_view row) {
  const auto halves = text::split_once(row, " ");
  return halves ? halves->after : row;
}

}  // namespace

// Attribute order is part of the output: from, kind, mid, seq, truncated. The two flags are
// written as "1" when set and left out when not, never as "0".
std::string compose_io_frame(std::string_view from, std::string_view kind, std::string_view body,
                             std::optional<std::uint64_t> seq, bool truncated, bool mid) {
  Attributes attributes{{"from", std::string(from)}, {"kind", std::string(kind)}};
  if (mid) attributes.push_back({"mid", "1"});
  add_seq(attributes, seq);
  if (truncated) attributes.push_back({"truncated", "1"});
  return protocol::compose_typed_event("io", attributes, body);
}

std::string compose_boundary_frame(std::string_view from, std::string_view kind,
                                   std::optional<std::uint64_t> seq) {
  Attributes attributes{{"from", std::string(from)}, {"kind", std::string(kind)}};
  add_seq(attributes, seq);
  return protocol::compose_typed_event("boundary", attributes, "");
}

// The viewers count and the viewer-nodes list are written independently; nothing here makes them
// agree, so the caller must. Absent or empty optional parts leave their attribute out.
std::string compose_attach_frame(std::string_view from, const AttachState& state) {
  Attributes attributes{{"from", std::string(from)},
                        {"controlled", state.controlled ? "yes" : "no"},
                        {"viewers", std::to_string(state.viewers)}};
  if (state.controller_node) attributes.push_back({"controller-node", *state.controller_node});
  if (!state.viewer_nodes.empty()) {
    attributes.push_back({"viewer-nodes", text::join(state.viewer_nodes, ",")});
  }
  if (state.changed) attributes.push_back({"changed", *state.changed});
  return protocol::compose_typed_event("attach", attributes, "");
}

std::string compose_activity_frame(std::string_view from, bool idle, std::uint64_t since_ms) {
  return protocol::compose_typed_event("activity",
                                       {{"from", std::string(from)},
                                        {"state", idle ? "idle" : "busy"},
                                        {"since", std::to_string(since_ms)}},
                                       "");
}

std::string compose_command_frame(std::string_view from, std::string_view op,
                                  std::string_view args_json) {
  return protocol::compose_typed_event(
      "shell_command", {{"from", std::string(from)}, {"op", std::string(op)}}, args_json);
}

std::string compose_file_frame(std::string_view from, std::string_view xfer_id,
                               std::string_view path, std::string_view body) {
  return protocol::compose_typed_event(
      "shell_file",
      {{"from", std::string(from)}, {"xfer-id", std::string(xfer_id)}, {"path", std::string(path)}},
      body);
}

std::string compose_text_frame(std::string_view from, std::string_view body) {
  return protocol::compose_typed_event("shell_text", {{"from", std::string(from)}}, body);
}

std::string compose_sensory_frame(std::string_view from, std::string_view sensory_type,
                                  std::string_view body) {
  return protocol::compose_typed_event(
      "sensory", {{"from", std::string(from)}, {"sensory-type", std::string(sensory_type)}}, body);
}

std::string compose_drive_frame(std::string_view from, std::string_view drive_type,
                                std::string_view payload) {
  return protocol::compose_typed_event(
      "drive", {{"from", std::string(from)}, {"drive-type", std::string(drive_type)}}, payload);
}

std::string compose_close_frame(std::string_view from, std::string_view body) {
  return protocol::compose_typed_event("shell_close", {{"from", std::string(from)}}, body);
}

// The MAC covers the frame alone, so any later change to the frame text needs a new stamp.
std::string stamp_frame(const LinkKey& key, std::string_view frame) {
  return fmt::format("{} {}", frame_mac(key, frame), frame);
}

// Tries the current key, then the retired token. A row that verifies under neither is returned
// untouched, because stamping it would give an unproven row a valid MAC.
std::string restamp_for_drain(const home::Perch& shell, const LinkKey& current,
                              std::string_view row) {
  if (verifies(current, row)) return std::string(row);
  const auto retired = read_retired_link_token(shell);
  if (!retired || !verifies(link_key(*retired), row)) return std::string(row);
  return stamp_frame(current, frame_of(row));
}

// Rows that do not verify under the old key stay as they are. A spool that cannot be read gives 0,
// the same as one with nothing to rewrite, and a row whose rewrite fails is passed over without
// being counted.
std::size_t restamp_pending_at(const home::Perch& perch, const LinkKey& next, const LinkKey& old) {
  const auto rows = home::peek_all(perch);
  if (!rows) return 0;
  std::size_t rewritten = 0;
  for (const home::SpooledMsg& row : *rows) {
    if (!verifies(old, row.body)) continue;
    const auto changed = home::rewrite_body(perch, row.id, stamp_frame(next, frame_of(row.body)));
    if (changed && *changed) ++rewritten;
  }
  return rewritten;
}

Result<> spool_shell_frame(const Home& home, const ShellRef& shell, std::string_view stamped) {
  const home::Perch perch = shell.perch(home);
  auto spooled = home::spool_message(perch, "", stamped);
  if (!spooled) return fail(with_context("spool", std::move(spooled).error()));
  return {};
}

// The bound is applied under the mirror sender, while spool_shell_frame uses an empty one. Keeping
// the two apart is what stops a flood of mirrors from pushing out a frame that must arrive.
Result<> spool_shell_mirror(const Home& home, const ShellRef& shell, std::string_view stamped) {
  const home::Perch perch = shell.perch(home);
  auto spooled = home::spool_bounded(perch, mirror_sender, stamped, max_pending_mirrors);
  if (!spooled) return fail(with_context("spool", std::move(spooled).error()));
  return {};
}

Result<std::string> vocab_check(const adapter::Shell& table, std::string_view op,
                                const std::vector<std::string>& args) {
  const auto found = table.capabilities.find(op);
  if (found == table.capabilities.end()) {
    std::vector<std::string_view> names;
    for (const auto& [name, _] : table.capabilities) names.push_back(name);
    return fail(ErrorKind::invalid_input,
                "unknown op '{}' — the cmd capability set is [{}]; send-payload verbs and drive "
                "types are not listed here; see the adapter's manifest",
                op, text::join(names, ", "));
  }
  const std::vector<std::string>& declared = found->second.args;
  // Only too many arguments are refused. Fewer are accepted, and the trailing names are then
  // missing from the object.
  if (args.size() > declared.size()) {
    return fail(ErrorKind::invalid_input, "op '{}' takes at most {} arg(s) [{}], got {}", op,
                declared.size(), text::join(declared, ", "), args.size());
  }
  std::string object = "{";
  // Pairs by position: with declared [a, b], the argument x gives {"a":"x"}, and x, y give
  // {"a":"x","b":"y"}. The check above keeps declared[i] in range.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) object += ',';
    object += json::quote(declared[i]) + ':' + json::quote(args[i]);
  }
  return object + '}';
}

}  // namespace kiv::shell
