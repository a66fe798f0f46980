#include "link/terminal/testing/recorded_session.h"

#include <stdexcept>

#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/testing/wait_until.h"
#include "base/text/quote.h"

namespace kiv::terminal::testing {

using os::testing::must;

RecordedSession::RecordedSession(PtySession session, Size size)
    : pty_(std::move(session)),
      recording_(new Recording{.screen{size.rows, size.cols}}),
      drain_(must(pty_.drain_with_cursor(
          [recording = recording_](std::string_view chunk) {
            const std::lock_guard lock(recording->mutex);
            recording->output += chunk;
            recording->screen.advance(chunk);
          },
          [recording = recording_] { return recording->screen.cursor(); }))) {}

RecordedSession::RecordedSession(const std::string& commands, Size size)
    : RecordedSession(must(PtySession::spawn_program_in_env("sh", {"-c", commands}, size)), size) {}

RecordedSession::~RecordedSession() { os::kill_pid_tree(pty_.pid()); }

std::string RecordedSession::output() const {
  const std::lock_guard lock(recording_->mutex);
  return recording_->output;
}

void RecordedSession::await(std::string_view text) const {
  const bool shown = os::testing::wait_until([&] {
    const std::lock_guard lock(recording_->mutex);
    return recording_->screen.render_repaint().contains(text);
  });
  if (!shown) throw std::runtime_error(fmt::format("no {} in {}", text, text::quote(output())));
}

std::string RecordedSession::whole_output() const {
  if (!drain_.wait_ended(os::testing::patience)) {
    throw std::runtime_error("the output did not end: " + text::quote(output()));
  }
  return output();
}

}  // namespace kiv::terminal::testing
