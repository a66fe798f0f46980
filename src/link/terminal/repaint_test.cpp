// Real programs: whenever someone joins, the repaint shows what the output so far would have.
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/utf8.h"
#include "link/terminal/testing/recorded_session.h"
#include "link/terminal/testing/reference_terminal.h"

namespace kiv::terminal {
namespace {

using os::testing::must;
using testing::ReferenceTerminal;

constexpr Size size{24, 80};

struct Step {
  std::string keys;
  std::string awaited;
};

std::string sample_source() {
  std::string source;
  for (int line = 1; line <= 200; ++line) {
    source += fmt::format("int v{0} = {0};\t/* 漢字 cafe\u0301 */ char* s = \"{1}\";\n", line,
                          std::string(line % 60, '-'));
  }
  return source + "// the last line\n";
}

std::string record(const std::string& command, const std::vector<Step>& steps) {
  const os::testing::TempDir dir;
  dir.write("sample.c", sample_source());
  const os::Program program{.name = "sh",
                            .args = {"-c", command},
                            .cwd = dir.path(),
                            .env = {{"TERM", "xterm-256color"},
                                    {"LANG", "C.UTF-8"},
                                    {"HOME", dir.path()},
                                    {"PATH", "/usr/bin:/bin"}},
                            .clear_env = true};
  const testing::RecordedSession session(must(PtySession::spawn(size, program)), size);
  for (const auto& [keys, awaited] : steps) {
    must(session.pty().write_input(keys));
    session.await(awaited);
  }
  return session.whole_output();
}

// The character sets in use where `output` ends, as the sequences that choose them.
std::string character_sets(std::string_view output) {
  const auto designated = [&](char set) {
    const std::size_t at = output.rfind(fmt::format("\033{}", set));
    return at != std::string_view::npos && output.substr(at + 2, 1) == "0";
  };
  const std::size_t shift = output.find_last_of("\x0e\x0f");
  const bool shifted = shift != std::string_view::npos && output[shift] == '\x0e';
  return fmt::format("\033({}\033){}{}", designated('(') ? '0' : 'B', designated(')') ? '0' : 'B',
                     shifted ? '\x0e' : '\x0f');
}

// Unlike libvterm, we take the cursor home on entering the alternate screen and on setting a scroll
// region, read a probe of vim's as SGR, clear the screen for a change of column mode, take
// the cursor home after the alignment pattern, and bring back the character sets with the saved
// cursor. This has libvterm do likewise when the output ends in one of those.
std::string our_difference(std::string_view output) {
  if (output.ends_with("\0338") || output.ends_with("\033[?1049l")) {
    // One more than where the last save begins, or 0 without one: npos + 1 is 0.
    const std::size_t saved = std::max(output.rfind("\0337") + 1, output.rfind("\033[?1049h") + 1);
    return saved > 0 ? character_sets(output.substr(0, saved - 1)) : "";
  }
  if (output.ends_with("\033[?1049h")) return "\033[H";
  if (output.ends_with("\033[0%m")) return "\033[m";
  if (output.ends_with("\033[?3h") || output.ends_with("\033[?3l")) return "\033[r\033[2J\033[H";
  if (output.ends_with("\033#8")) return "\033[r\033[H";
  const std::string last(output.substr(std::min(output.rfind('\033'), output.size())));
  int length = 0;
  std::sscanf(last.c_str(), "\033[%*d;%*dr%n", &length);
  return length > 0 && length == std::ssize(last) ? "\033[H" : "";
}

// The output as libvterm is to be sent it, and where in that each byte of the output ends.
struct Adjusted {
  std::string bytes;
  std::vector<std::size_t> ends;
};

Adjusted as_libvterm_sees(std::string_view output) {
  Adjusted adjusted{.ends = {0}};
  for (const char byte : output) {
    adjusted.bytes += byte;
    if (std::string_view("hmrl8").contains(byte)) adjusted.bytes += our_difference(adjusted.bytes);
    adjusted.ends.push_back(adjusted.bytes.size());
  }
  return adjusted;
}

std::string shown(std::string_view output) {
  return ReferenceTerminal(size.rows, size.cols, output).styled_text();
}

// Whenever someone joins, the repaint shows what the output so far would have; and with the rest
// of the output after it, they end up where someone who saw it all does.
void expect_faithful_repaints(std::string_view output) {
  std::mt19937 random(1);
  const Adjusted original = as_libvterm_sees(output);
  const std::string at_the_end = shown(original.bytes);
  ScreenGrid screen(size.rows, size.cols);
  for (std::size_t at = 0; at < output.size();) {
    const std::string_view chunk = output.substr(at, 1 + random() % (output.size() / 50));
    screen.advance(chunk);
    at += chunk.size();
    const std::string_view seen = std::string_view(original.bytes).substr(0, original.ends[at]);
    ReferenceTerminal joiner(size.rows, size.cols, screen.render_repaint());
    ASSERT_EQ(joiner.styled_text(), shown(seen))
        << "after " << text::quote(text::last_bytes(seen, 400));
    joiner.write(screen.unfinished());
    joiner.write(std::string_view(original.bytes).substr(seen.size()));
    ASSERT_EQ(joiner.styled_text(), at_the_end)
        << "joined after " << text::quote(text::last_bytes(seen, 400));
  }
}

TEST(Repaint, ShowsVim) {
  expect_faithful_repaints(
      record("vim -u NONE -i NONE -N -n -c 'syntax on | colorscheme desert | set number' sample.c",
             {{"", "v10"},
              {"\x04\x04\x05\x05\x19:redraw | echo 'step' 1\r", "step 1"},
              {"5jddOnew 文字\033:vsplit | redraw | echo 'step' 2\r", "step 2"},
              {"G", "the last line"},
              {"Vkkk\033:only | set termguicolors | redraw | echo 'step' 3\r", "step 3"},
              {":qa!\r", ""}}));
}

TEST(Repaint, ShowsLess) {
  expect_faithful_repaints(
      record("less sample.c",
             {{"", "v10"}, {" jjjkk/v150\r", "v155"}, {"bG", "the last line"}, {"q", ""}}));
}

TEST(Repaint, ShowsTop) { expect_faithful_repaints(record("top -d 0.1 -n 3", {})); }

TEST(Repaint, ShowsBash) {
  expect_faithful_repaints(record(R"(PS1='\[\e]0;title\a\e[1;32m\]prompt\#\[\e[m\] ' bash --norc)",
                                  {{"", "prompt1"},
                                   {"grep --color v1 sample.c\r", "prompt2"},
                                   {"echo 漢字 " + std::string(100, 'x'), "xxx"},
                                   {"\x01\x06\x06\x06\x06\x06inserted ", "inserted"},
                                   {"\x04\x04\x04\r", "prompt3"},
                                   {"\x12grep", "reverse-i-search"},
                                   {"\x05\x15\x0c"
                                    "exit\r",
                                    ""}}));
}

// Recorded by testdata/record, each at sequences where terminals part ways, with the screen that
// they leave as the VT510's manual has it (or, where the manual is silent, xterm): the rows from
// the top, the rest blank, and where the cursor stands.
const struct {
  std::string_view recording;
  std::vector<std::string> rows;
  CursorPosition cursor;
} drawn_as_the_manual_has_it[] = {
    // The region is rows 4 to 8, and the cursor goes home, above it.
    {"csr.out",
     {"total 0", "-rw-r--r-- 1 root root 0 2026-01-01 00:00 a",
      "-rw-r--r-- 1 root root 0 2026-01-01 00:00 b", "-rw-r--r-- 1 root root 0 2026-01-01 00:00 d",
      "-rw-r--r-- 1 root root 0 2026-01-01 00:00 e", "-rw-r--r-- 1 root root 0 2026-01-01 00:00 f",
      "-rw-r--r-- 1 root root 0 2026-01-01 00:00 g", "", "9", "10"},
     {8, 1}},
    // Erasing takes the last column's character, and the wrap that waited behind it.
    {"erase-at-wrap.out", {std::string(79, 'A') + "C", std::string(79, 'D') + "E"}, {3, 1}},
    {"saved-cursors.out", {"one", "    ┴", "", "", "        twow"}, {2, 6}},
    // Where "alt" ended. libvterm, with one saved cursor for both screens, has "two" there instead,
    // and "x" after it.
    {"alternate-saved-cursor.out", {"", "", "       x"}, {3, 9}},
    {"line-drawing.out", {"┌───┐", "│   │", "└───┘ __", " ─_"}, {5, 1}},
};

bool is_drawn_as_the_manual_has_it(std::string_view recording) {
  return std::ranges::find(drawn_as_the_manual_has_it, recording, [](const auto& drawn) {
           return drawn.recording;
         }) != std::end(drawn_as_the_manual_has_it);
}

// What a terminal that draws as the screen model does shows.
std::string drawn(const ScreenGrid& screen) {
  return ReferenceTerminal(size.rows, size.cols, screen.render_repaint()).styled_text();
}

// Someone who saw the whole output, and someone who joined after any of its bytes and was sent a
// repaint and then the rest, see the screen expected; and right after the repaint, what the first
// saw then. Their terminals draw as the screen model does.
void expect_repaints_showing(std::string_view output, const std::string& expected) {
  ScreenGrid viewer(size.rows, size.cols);
  viewer.advance(output);
  ASSERT_EQ(ReferenceTerminal(size.rows, size.cols, viewer.render_repaint()).text(), expected);
  const std::string at_the_end = drawn(viewer);
  ScreenGrid screen(size.rows, size.cols);
  for (std::size_t at = 1; at <= output.size(); ++at) {
    screen.advance(output.substr(at - 1, 1));
    ScreenGrid joiner(size.rows, size.cols);
    joiner.advance(screen.render_repaint());
    ASSERT_EQ(drawn(joiner), drawn(screen)) << "after " << text::quote(output.substr(0, at));
    joiner.advance(screen.unfinished());
    joiner.advance(output.substr(at));
    ASSERT_EQ(drawn(joiner), at_the_end) << "joined after " << text::quote(output.substr(0, at));
  }
}

TEST(Repaint, ShowsRecordingsAsTheManualHasThem) {
  for (const auto& [recording, rows, cursor] : drawn_as_the_manual_has_it) {
    SCOPED_TRACE(recording);
    std::string expected = text::join(rows, "|") + std::string(size.rows - rows.size(), '|');
    expected += fmt::format(" @{},{}", cursor.row, cursor.col);
    expect_repaints_showing(must(os::read_file(fmt::format("{}/{}", SCREEN_FIXTURES, recording))),
                            expected);
  }
}

// Recorded by testdata/record: vttest's screens, editors, pagers, a shell's completions, colours,
// wide characters and scroll regions.
TEST(Repaint, ShowsRecordedPrograms) {
  int recordings = 0;
  for (const os::DirectoryEntry& entry : must(os::list_directory(SCREEN_FIXTURES))) {
    if (!entry.name.ends_with(".out") || is_drawn_as_the_manual_has_it(entry.name)) continue;
    SCOPED_TRACE(entry.name);
    expect_faithful_repaints(must(os::read_file(entry.path)));
    ++recordings;
  }
  EXPECT_GE(recordings, 12);
}

}  // namespace
}  // namespace kiv::terminal
