/*
 * Takes what an adapter reports about its endpoint and stores it with the perch. The two log
 * commands read a record from stdin, refuse a blank one, append it and echo the number that the
 * append returns. A digest record is also checked for its form and then announced to the daemon,
 * in that order, so that followers are only sent to look for an entry already stored.
 */
#include "app/cli/api/help.h"
#include "app/cli/api/verbs.h"
#include "app/cli/message_io.h"
#include "base/text/trim.h"
#include "core/home/perch.h"
#include "core/mail/history.h"
#include "link/ipc/socket_names.h"
#include "service/digest/client.h"
#include "service/digest/record.h"
#include "service/harness/presence_file.h"

namespace kiv::cli::api {
namespace {

int cmd_presence(const ApiCall& call, const EndpointId& id) {
  const auto recorded = harness::record_presence(call.home(), id);
  return recorded ? done("PRESENCE:{}", id) : refused("PRESENCE_FAIL:{}: {}", id, recorded.error());
}

int cmd_history_log(const ApiCall& call, const EndpointId& id) {
  // A failed read becomes an empty string and is refused below as EMPTY_RECORD.
  const std::string input = read_body().value_or("");
  if (text::is_blank(input)) return refused("EMPTY_RECORD: history-log read nothing on stdin");
  // Only the end is trimmed, since leading space may be part of the history text.
  const auto bytes =
      mail::history::append_record(home::Perch(call.home(), id), text::trim_end(input));
  if (!bytes) return refused("HISTORY_FAIL:{}: {}", id, bytes.error());
  return done("HISTORY_LOGGED:{}:{}", id, *bytes);
}

int cmd_digest_entry(const ApiCall& call, const EndpointId& id) {
  // Both ends can be trimmed here, because white space around a JSON value has no meaning.
  std::string record(text::trim(read_body().value_or("")));
  if (record.empty()) return refused("EMPTY_RECORD: digest-entry read nothing on stdin");
  // The check serves only as a test and its result is dropped; the log gets the adapter's own
  // text. A record with the role `user`, for one, is refused, as that is not among the three
  // roles.
  if (!digest::record_to_tagged_result(record)) {
    // The doubled braces are format escapes and print as single ones.
    return refused(
        "BAD_DIGEST_RECORD:{}: not a valid digest-record (need a JSON object with role ∈ {{input, "
        "agent, tool}})",
        id);
  }
  // The log has a record to a line. In valid JSON a line break can only be white space.
  std::erase_if(record, [](char c) { return c == '\n' || c == '\r'; });
  const auto bytes = mail::history::append_digest_entry(home::Perch(call.home(), id), record);
  if (!bytes) return refused("DIGEST_ENTRY_FAIL:{}: {}", id, bytes.error());
  // Followers see the entry at once. Without a daemon nobody follows, and the next snapshot has it.
  std::ignore = digest::reproject(ipc::digest_socket_name(call.home()), id);
  return done("DIGEST_ENTRY_LOGGED:{}:{}", id, *bytes);
}

}  // namespace

Command presence_command() {
  return Command("presence", "Report user/agent presence at this endpoint")
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_presence>);
}

Command history_log_command() {
  return Command("history-log",
                 "Append normalized history (body on stdin) to the native history store")
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_history_log>);
}

Command digest_entry_command() {
  return Command("digest-entry", help::digest_entry)
      .positional("id")
      .with(proof_flags)
      .runs(gated<cmd_digest_entry>);
}

}  // namespace kiv::cli::api
