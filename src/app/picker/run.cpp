#include "app/picker/run.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/picker/actions.h"
#include "app/picker/data.h"
#include "app/picker/key_map.h"
#include "app/picker/view.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "link/terminal/own_terminal.h"

namespace kiv::picker {
namespace {

// Lines do not wrap meanwhile: should the terminal take a character for wider than we do, or have
// just shrunk, only that row suffers.
constexpr std::string_view enter_screen =
    "\x1b]0;KIV Endpoint Picker\a\x1b[?1049h\x1b[?25l\x1b[?7l";
constexpr std::string_view leave_screen = "\x1b[0m\x1b[?7h\x1b[?1049l\x1b[?25h";

Canvas blank_window() {
  const auto size = terminal::window_size(STDOUT_FILENO).value_or(terminal::Size{24, 80});
  return {std::min(size.rows, terminal::longest_side), std::min(size.cols, terminal::longest_side)};
}

Result<Outcome> loop(const Home& home, PickerModel& model, os::FdRef keyboard,
                     const terminal::ResizeWatch& resizes) {
  // Empty whenever the screen cannot be trusted: after a resize, and after an action, which may
  // have written a diagnostic line over it.
  Canvas shown;
  while (true) {
    Canvas frame = blank_window();
    render(model, frame);
    KIV_TRY(os::try_print(os::Stream::out, frame.repaint(shown)));
    shown = std::move(frame);

    if (os::first_readable({resizes.fd(), keyboard}) == 0) {
      resizes.clear();
      shown = {};
    } else if (const auto outcome = handle_key(model, KIV_TRY(terminal::read_key(keyboard)))) {
      if (!carry_out_within(home, model, *outcome)) return *outcome;
      shown = {};
    }
  }
}

auto tty_failed(const Error& error) { return fail("PICKER_TTY_FAIL: {}", error); }

}  // namespace

Result<Outcome> run(const Home& home) {
  PickerModel model = gather_model(home);

  const auto resizes = terminal::ResizeWatch::start();
  if (!resizes) return tty_failed(resizes.error());
  const auto raw = terminal::RawMode::enter();
  if (!raw) return tty_failed(raw.error());
  const terminal::DisplayGuard display(leave_screen);
  const Result<> entered = os::try_print(os::Stream::out, enter_screen);
  if (!entered) return tty_failed(entered.error());

  Result<Outcome> outcome = loop(home, model, raw->fd(), *resizes);
  if (!outcome) return fail("PICKER_FAIL: {}", outcome.error());
  return outcome;
}

}  // namespace kiv::picker
