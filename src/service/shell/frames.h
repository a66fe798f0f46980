// What an owner sends its shells: frames, each one event text, stamped with the MAC of the
// instance's link key ("<mac> <frame>"), and parked in the instance's own spool until the shell
// drains it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/result.h"
#include "core/adapter/shell_table.h"
#include "core/home/home.h"
#include "core/home/perch.h"
#include "service/shell/link_token.h"

namespace kiv::shell {

std::string compose_io_frame(std::string_view from, std::string_view kind, std::string_view body,
                             std::optional<std::uint64_t> seq, bool truncated, bool mid);
std::string compose_boundary_frame(std::string_view from, std::string_view kind,
                                   std::optional<std::uint64_t> seq);

struct AttachState {
  bool controlled = false;
  std::optional<std::string> controller_node;
  std::uint32_t viewers = 0;
  std::vector<std::string> viewer_nodes;
  std::optional<std::string> changed;
};
std::string compose_attach_frame(std::string_view from, const AttachState& state);
std::string compose_activity_frame(std::string_view from, bool idle, std::uint64_t since_ms);
// `args_json` is a compact JSON object, as `vocab_check` gives.
std::string compose_command_frame(std::string_view from, std::string_view op,
                                  std::string_view args_json);
std::string compose_file_frame(std::string_view from, std::string_view xfer_id,
                               std::string_view path, std::string_view body);
std::string compose_text_frame(std::string_view from, std::string_view body);
std::string compose_sensory_frame(std::string_view from, std::string_view sensory_type,
                                  std::string_view body);
std::string compose_drive_frame(std::string_view from, std::string_view drive_type,
                                std::string_view payload);
std::string compose_close_frame(std::string_view from, std::string_view body);

std::string stamp_frame(const LinkKey& key, std::string_view frame);

// A row stamped under the retired token comes back stamped under the current one; any other row
// comes back as it is.
std::string restamp_for_drain(const home::Perch& shell, const LinkKey& current,
                              std::string_view row);
// After a new token: rewrites the waiting rows that were stamped under the old one. How many.
std::size_t restamp_pending_at(const home::Perch& perch, const LinkKey& next, const LinkKey& old);

// A frame that must reach the shell, however long it takes to drain.
Result<> spool_shell_frame(const Home& home, const ShellRef& shell, std::string_view stamped);
// A copy of an owner's I/O event. The owner's own log keeps the event, so a shell that never
// drains holds only the newest of these.
Result<> spool_shell_mirror(const Home& home, const ShellRef& shell, std::string_view stamped);
inline constexpr std::size_t max_pending_mirrors = 256;

// The named arguments of a command, as a compact JSON object in the capability's order; or why the
// adapter does not take it.
Result<std::string> vocab_check(const adapter::Shell& table, std::string_view op,
                                const std::vector<std::string>& args);

}  // namespace kiv::shell
