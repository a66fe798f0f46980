// Real programs: whenever someone joins, the repaint shows what the output so far would have.
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/quote.h"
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

// Unlike libvterm, we take the cursor home on entering the alternate screen and to the top of a new
// scroll region, and read a probe of vim's as SGR. This has libvterm do likewise when the output
// ends in one of those.
std::string our_difference(std::string_view output) {
  if (output.ends_with("\033[?1049h")) return "\033[H";
  if (output.ends_with("\033[0%m")) return "\033[m";
  const std::string last(output.substr(std::min(output.rfind('\033'), output.size())));
  int top = 0;
  int length = 0;
  std::sscanf(last.c_str(), "\033[%d;%*dr%n", &top, &length);
  return length > 0 && length == std::ssize(last) ? fmt::format("\033[{}H", top) : "";
}

void expect_faithful_repaints(std::string_view output) {
  std::mt19937 random(1);
  ScreenGrid screen(size.rows, size.cols);
  std::string original;
  for (std::size_t at = 0; at < output.size();) {
    const std::string_view chunk = output.substr(at, 1 + random() % (output.size() / 50));
    screen.advance(chunk);
    for (const char byte : chunk) {
      original += byte;
      if (byte == 'h' || byte == 'm' || byte == 'r') original += our_difference(original);
    }
    at += chunk.size();
    ASSERT_EQ(ReferenceTerminal(size.rows, size.cols, screen.render_repaint()).styled_text(),
              ReferenceTerminal(size.rows, size.cols, original).styled_text())
        << "after " << text::quote(text::last_bytes(original, 400));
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

}  // namespace
}  // namespace kiv::terminal
