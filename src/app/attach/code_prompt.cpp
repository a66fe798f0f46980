/*
 * Reads a short numeric code from the terminal, key by key. The editing rules are in
 * fold_code_key, which does no input or output of its own, while read_code supplies it with keys
 * and redraws the line. The bring-up prompt adds checks that turn a hopeless prompt into an error
 * with advice.
 */
#include "app/attach/code_prompt.h"

#include <unistd.h>

#include <tuple>

#include "base/os/output.h"
#include "core/trust/engine_room.h"
#include "core/trust/host_label.h"
#include "link/terminal/own_terminal.h"

namespace kiv::attach {
namespace {

constexpr std::size_t longest_code = 12;

// Owns the raw mode, so the terminal is restored on every way out, including a failed read.
Result<std::optional<std::string>> read_code(terminal::RawMode raw, std::string_view prompt) {
  for (std::string code;;) {
    // Returns to the first column and erases the line before each redraw, so a deleted digit
    // disappears.
    std::ignore = os::try_print(os::Stream::err, fmt::format("\r\x1b[K{}{}", prompt, code));
    const auto key = KIV_TRY(with_context("prompt read failed", terminal::read_key(raw.fd())));
    switch (fold_code_key(code, key)) {
      case FoldResult::submit: return code;
      case FoldResult::cancel: return std::nullopt;
      case FoldResult::editing: break;
    }
  }
}

}  // namespace

FoldResult fold_code_key(std::string& code, const terminal::Key& key) {
  using enum terminal::Key::Code;
  // In raw mode Ctrl-C arrives as a key and not as a signal, so it has to be handled here.
  if (key.code == escape || (key.control && key.character == 'c')) return FoldResult::cancel;
  // Enter on an empty code falls through and counts as editing. A digit typed after the twelfth is
  // dropped in the same quiet way.
  if (key.code == enter && !code.empty()) return FoldResult::submit;
  if (key.code == backspace && !code.empty()) code.pop_back();
  if (key.character >= '0' && key.character <= '9' && code.size() < longest_code) {
    code += static_cast<char>(key.character);
  }
  return FoldResult::editing;
}

Result<std::optional<std::string>> prompt_digits(std::string_view prompt) {
  auto raw = terminal::RawMode::enter();
  if (!raw) return fail("the terminal cannot prompt (raw mode unavailable)");
  auto code = read_code(*std::move(raw), prompt);
  // Runs on success, cancel and failure alike, to end the prompt's line.
  std::ignore = os::try_print(os::Stream::err, "\n");
  return code;
}

Result<std::optional<std::string>> prompt_bringup_code(const Home& home, std::string_view id) {
  const auto room = trust::EngineRoom::load(home);
  if (!room) {
    return fail(
        "'{}': this node has no engine room, so there is no code to ask for — run the ceremony "
        "first (`kiv endpoint engine-room <subnet> --adapter <id>`)",
        id);
  }
  // Checked after the engine room, so a node without one is told to run the ceremony first and not
  // to pass a code.
  if (!os::is_terminal(STDIN_FILENO)) {
    return fail(
        "'{}' asks for a bring-up code and stdin is not a terminal — pass --code <CODE> (the "
        "subnet's current member or admin code)",
        id);
  }
  const auto label = trust::node_fill_label(std::nullopt);
  auto code = prompt_digits(
      fmt::format("the engine room{} needs a member or admin code for subnet {} (Esc cancels): ",
                  label ? " on " + *label : "", room->home_subnet));
  // A cancel is a success that holds no code, and is returned here too; only a failed prompt goes
  // on to the advice below.
  if (code) return code;
  return fail("'{}' asks for a bring-up code and {} — pass --code <CODE>", id, code.error());
}

}  // namespace kiv::attach
