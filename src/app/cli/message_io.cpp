#include "app/cli/message_io.h"

#include <unistd.h>

#include <tuple>

#include "app/cli/output.h"
#include "base/os/fd.h"
#include "base/text/quote.h"
#include "core/home/perch.h"
#include "core/home/tuning.h"
#include "core/mail/history.h"
#include "core/mail/io_bus.h"
#include "core/mail/render.h"

namespace kiv::cli {

void tell_of_lock_waits() { home::set_lock_wait_notice(home::print_lock_wait); }

Result<std::string> read_body() {
  // Otherwise whoever forgot to pipe the text in sees a command that seems to hang.
  if (os::is_terminal(STDIN_FILENO)) {
    os::eprintln(
        "(reading the text from the terminal: type it, then press ctrl-d on a line of its own; "
        "ctrl-c cancels)");
  }
  return with_context("cannot read standard input", os::read_text_to_end(STDIN_FILENO));
}

Result<> emit(const Home& home, const PerchName& recipient, const mail::Message& message) {
  std::string text;
  for (const auto& line :
       mail::render_event_lines_for(home, recipient, message.from, message.body)) {
    text += line;
    text += '\n';
  }
  return os::try_print(os::Stream::out, text);
}

mail::Deliver listener_step(const Home& home, const EndpointId& id) {
  // What is shown is taken from its sender at once; the notes of it come after.
  return {[&home, id](const mail::Message& message) { return emit(home, id, message); },
          [&home, id](const mail::Message& message) {
            mail::history::record_context_injection(
                home::Perch(home, id), "fen_message",
                mail::render_event_whole_for(home, id, message.from, message.body));
            mail::publish_msg_io(home, id, "MSG_IN", message.from, message.body);
          }};
}

int report_verdict(const courier::Verdict& verdict) {
  const std::string line = courier::render(verdict);
  if (verdict.kind() != courier::Verdict::Kind::accepted) return failed("{}", line);
  ok_line(line);
  return 0;
}

int report_invalid_id(std::string_view typed, const Error& why) {
  return failed("INVALID_ID:{}: {}", text::escape_controls(typed), why);
}

std::optional<EndpointId> checked_id(std::string_view typed) {
  auto id = EndpointId::parse(typed);
  if (id) return *std::move(id);
  std::ignore = report_invalid_id(typed, id.error());
  return std::nullopt;
}

}  // namespace kiv::cli
