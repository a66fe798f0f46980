/*
 * Runs a psyche's two adapter commands within their bounds and sorts the results into faults that
 * a caller can act on. Both first rule out a command that did not run to its end, then one that
 * exited with a failure, and only then use its output. A turn hands that output on as it is, while
 * an echo is recorded and wrapped as a brief.
 */
#include "service/live/turn.h"

#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"
#include "core/mail/history.h"

namespace kiv::live {
namespace {

constexpr int session_lost_status = 95;
constexpr std::size_t max_tail_bytes = 500;

// Trimming comes first, so that the ellipsis marks a cut in the text itself and not lost white
// space. Line breaks become spaces to keep the error on one line.
std::string tail_of(std::string_view output) {
  const std::string_view whole = text::trim(output);
  if (whole.empty()) return "<EMPTY>";
  const std::string_view tail = text::last_bytes(whole, max_tail_bytes);
  return (tail.size() < whole.size() ? "…" : "") +
         text::replace_all(text::replace_all(tail, "\n", " "), "\r", " ");
}

bool timed_out(const adapter::RuntimeError& error) {
  return error.kind == adapter::RuntimeErrorKind::timed_out;
}

}  // namespace

Result<std::string, TurnError> run_psyche_turn(const adapter::ManifestRuntime& runtime,
                                               adapter::KeyMap keys,
                                               const adapter::Bounds& bounds) {
  auto run = runtime.run_bounded("psyche_resume", std::move(keys), bounds);
  if (!run) {
    return fail(timed_out(run.error()) ? TurnFault::timed_out : TurnFault::failed,
                "psyche turn runtime: {}", run.error());
  }
  if (!run->success()) {
    // Tested before the blank check below, so a command that exits with 95 and prints nothing
    // still counts as a lost session.
    return fail(run->code == session_lost_status ? TurnFault::session_lost : TurnFault::failed,
                "psyche turn exited {}: {} — inner stdout tail: {}", text::quote(run->code),
                text::trim(run->err), tail_of(run->out));
  }
  // Success with nothing but white space is a failure here, which is how callers can rely on
  // output that is never blank.
  if (text::is_blank(run->out)) {
    return fail(TurnFault::failed, "psyche turn produced no stdout (null-stdout shape)");
  }
  return std::move(run->out);
}

Result<std::string> run_echo_commune(const adapter::ManifestRuntime& runtime, const PerchName& id,
                                     adapter::KeyMap keys, const std::vector<std::string>& history,
                                     os::Duration budget) {
  // Each entry ends in a newline, the last one too: "a" and "b" give "a\nb\n". An empty history
  // gives empty input, not a lone newline.
  const std::string input = history.empty() ? "" : text::join(history, "\n") + '\n';
  const auto run = runtime.run_bounded("echo_commune", std::move(keys), {budget, input});
  if (!run) {
    // Keeps the kind by which PsycheBudgets::note_outcome tells a time-out from a failure.
    return fail(timed_out(run.error()) ? ErrorKind::timed_out : ErrorKind::other,
                "echo-commune spawn failed: {}", run.error());
  }
  if (!run->success()) {
    return fail("echo-commune exited {}: {}", text::quote(run->code), text::trim(run->err));
  }
  mail::history::record_context_injection(home::Perch(runtime.home, id), "echo_commune", run->out);
  return fmt::format("Source: echo-commune\n{}\n", text::trim_end(run->out));
}

}  // namespace kiv::live
