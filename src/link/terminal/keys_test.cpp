/*
 * Sends keys through a pipe and checks both what read_key() returns and what it leaves unread.
 */
#include "link/terminal/keys.h"

#include <string>

#include "base/os/testing/results.h"

namespace kiv::terminal {
namespace {

using enum Key::Code;
using os::testing::must;

TEST(Keys, EachIsReadWholeAndNothingBeyondIt) {
  const std::pair<std::string, Key> cases[] = {
      {"7", {character, '7'}},
      {"語", {character, U'語'}},
      {"\x03", {.code = character, .character = 'c', .control = true}},
      {"\x1bx", {.code = character, .character = 'x', .alt = true}},
      {"\r", {enter}},
      {"\x7f", {backspace}},
      {"\x1b[A", {up}},
      {"\x1bOB", {down}},
      {"\x1b[6~", {page_down}},
      {"\x1b[<0;12;34M", {other}},
      {"\xff", {other}},
  };
  for (const auto& [bytes, key] : cases) {
    os::Pipe keyboard = must(os::make_pipe());
    // The extra text is there at once, so a read that goes too far shows as letters missing from
    // it.
    must(os::write_all(keyboard.writer, bytes + "ahead"));
    // Without this, read_to_end() below would wait for ever.
    keyboard.writer.reset();
    EXPECT_EQ(must(read_key(keyboard.reader)), key) << bytes;
    EXPECT_EQ(must(os::read_to_end(keyboard.reader)), "ahead") << bytes;
  }
}

TEST(Keys, EscapeAloneIsAKeyAndTheEndOfInputIsNone) {
  os::Pipe keyboard = must(os::make_pipe());
  // The writer stays open, so it is the gap that ends the key, not the end of input.
  must(os::write_all(keyboard.writer, "\x1b"));
  EXPECT_EQ(must(read_key(keyboard.reader)), Key{escape});
  keyboard.writer.reset();
  EXPECT_EQ(read_key(keyboard.reader).error().kind, ErrorKind::unexpected_eof);
}

}  // namespace
}  // namespace kiv::terminal
