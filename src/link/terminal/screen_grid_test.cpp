/*
 * Checks the terminal screen model by feeding it short outputs and comparing the picture a late
 * joiner gets, the cursor, the bytes passed on and, in places, the exact repaint. The usual path
 * runs through after(), which fills a small grid, then render_repaint(), whose bytes
 * ReferenceTerminal draws, so an error in either the model or the repaint shows up. Later tests
 * set the model against itself: output read whole against output cut in pieces, and a viewer of
 * everything against one who joined from a repaint. Expected pictures give the rows with "|"
 * between them, trailing blanks dropped, then " @row,col" counted from 1.
 */
#include "link/terminal/screen_grid.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/text/quote.h"
#include "base/text/split.h"
#include "link/terminal/testing/reference_terminal.h"

namespace kiv::terminal {
namespace {

using ::testing::HasSubstr;
using testing::ReferenceTerminal;

// What `expected` holds depends on the test: a picture with the cursor, the numbers of a pen, a
// whole repaint, or the bytes captured.
struct Case {
  std::string output;
  std::string expected;
};

// In these tests "^" stands for ESC.
std::string escaped(std::string_view text) { return text::replace_all(text, "^", "\033"); }

// A caret in `output` becomes ESC, so a literal "^" cannot be tested through here. The default of
// 4 rows and 6 columns is what the expected pictures assume.
ScreenGrid after(std::string_view output, int rows = 4, int cols = 6) {
  ScreenGrid screen(rows, cols);
  screen.advance(escaped(output));
  return screen;
}

// Draws the repaint, not the grid itself. `rows` and `cols` must be the size of `screen`, since a
// repaint is made for a terminal of the same size.
std::string shown(const ScreenGrid& screen, int rows = 4, int cols = 6) {
  return ReferenceTerminal(rows, cols, screen.render_repaint()).text();
}

// Each output follows the prefix on a screen of four rows and six columns.
void expect_shown(const std::string& prefix, std::initializer_list<Case> cases) {
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(shown(after(prefix + output)), expected) << text::quote(output);
  }
}

TEST(ScreenGrid, PrintsAndWraps) {
  // A character in the last column leaves the cursor on it with a wrap pending: "abcdef" ends at
  // 1,6, and only the "g" after it goes to row 2. A carriage return, a backspace or an erasure
  // cancels the wrap, so "\r\n" moves down one row, not two. Line feed, "\v" and "\f" keep the
  // column, which gives the staircase, and the last line feed scrolls "a" away. In the bytes that
  // are not UTF-8, "\xff" shows one replacement character and the cut-off "\xe4\xb8" one more.
  expect_shown("", {
                       {"abcdef", "abcdef||| @1,6"},
                       {"abcdefg", "abcdef|g|| @2,2"},
                       {"abcdef\r\ng", "abcdef|g|| @2,2"},
                       {"abcdef\bg", "abcdgf||| @1,6"},
                       {"abcdef^[m^[Kg", "abcdeg||| @1,6"},
                       {"^[4Habcdefg", "||abcdef|g @4,2"},
                       {"a\nb\vc\fd\n", " b|  c|   d| @4,5"},
                       {"a\tb", "a    b||| @1,6"},
                       {"a^Db^Ec^M^M^Md", " d|a| b|c @1,3"},
                       {"a\xff\xe4\xb8z", "a��z||| @1,5"},
                       {"a\x7f\u009bb", "ab||| @1,3"},
                   });
  // Tab stops stand every eight columns: the two tabs go to 9 and 17, "b" moves the cursor to 18,
  // and the last tab goes to 25.
  EXPECT_EQ(after("a\t\tb\t", 1, 40).cursor(), (CursorPosition{1, 25}));
}

TEST(ScreenGrid, KeepsWideCharactersWhole) {
  // The three characters fill columns 1-2, 3-4 and 5-6. Whatever touches one half blanks the other
  // too: "x" in column 2 leaves a blank in column 1. Shifting does the same at the edges: a blank
  // inserted at column 2 splits the first character, moves the second to columns 4-5 and pushes
  // half of the third off the row, so only the second survives. A wide character with one column
  // left wraps whole, and that column stays blank.
  expect_shown("一二三", {
                             {"四", "一二三|四|| @2,3"},
                             {"\r\nabcde四", "一二三|abcde|四| @3,3"},
                             {"^[2Gx", " x二三||| @1,3"},
                             {"^[3Gx", "一x 三||| @1,4"},
                             {"^[2G四", " 四 三||| @1,4"},
                             {"^[4G^[K", "一||| @1,4"},
                             {"^[3G^[1K", "    三||| @1,3"},
                             {"^[2G^[2X", "    三||| @1,2"},
                             {"^[2G^[@", "   二||| @1,2"},
                             {"^[2G^[2P", "  三||| @1,2"},
                         });
  // The blank left where half a character was overwritten keeps that character's background, here
  // 41, while "x" has the plain pen.
  EXPECT_THAT(after("^[41m一^[m^[2Gx").render_repaint(), HasSubstr(escaped("^[0;41m ^[0mx")));
  EXPECT_THAT(after("一二", 2, 1).render_repaint(), HasSubstr(escaped("^[1;1H一^[2;1H二")));

  // Widened, a line of one column shows its character whole, and what is written beside it.
  ScreenGrid squeezed = after("一二", 2, 1);
  squeezed.resize(2, 4);
  squeezed.advance(escaped("^[1;4Hx"));
  EXPECT_EQ(shown(squeezed, 2, 4), "一 x|二 @1,4");
}

TEST(ScreenGrid, AttachesCombiningMarks) {
  // A mark joins the character last written, even with a wrap pending, where that is the one under
  // the cursor: the "f", not the "e". In column 1 there is nothing before the cursor, so the mark
  // is dropped. Marks go with their cell when it is overwritten, shifted or scrolled; the 500
  // rewrites of "o" leave it one mark and do not disturb the one on "e".
  expect_shown("", {
                       {"e\u0301\u0302x", "e\u0301\u0302x||| @1,3"},
                       {"一\u0301x", "一\u0301x||| @1,4"},
                       {"abcdef\u0301g", "abcdef\u0301|g|| @2,2"},
                       {"a\r\u0301", "a||| @1,1"},
                       {"e\u0301\rx", "x||| @1,2"},
                       {"e\u0301\r^[@^M", "| e\u0301|| @1,1"},
                       {"e\u0301" + text::repeat("\r\no\u0302^[A", 500), "e\u0301|o\u0302|| @1,2"},
                   });
  // Marks past CellGrid::most_marks are dropped, so a long run of them cannot make a cell or its
  // repaint grow without end.
  EXPECT_EQ(after("e" + text::repeat("\u0301", 10'000)).render_repaint(),
            after("e" + text::repeat("\u0301", CellGrid::most_marks)).render_repaint());
}

TEST(ScreenGrid, MovesTheCursor) {
  // Each case starts at row 2, column 3. A count of 0 or none means 1, and moves stop at the
  // edges. Setting a valid region takes the cursor home, but one of a single row ("2;2") or past
  // the bottom ("1;5") is ignored and leaves it at 2,3. A control inside a sequence acts at once
  // and the sequence goes on, so "^[2\b;4H" still ends at 2,4; "\x18" drops the sequence, and the
  // "H" after it is printed, which also ends at column 4. ESC starts a new sequence in place of
  // the one begun.
  const std::pair<std::string, CursorPosition> cases[] = {
      {"^[A", {1, 3}},    {"^[9A", {1, 3}},         {"^[0B", {3, 3}},     {"^[9e", {4, 3}},
      {"^[2C", {2, 5}},   {"^[99999a", {2, 6}},     {"^[D", {2, 2}},      {"^[9D", {2, 1}},
      {"^[2E", {4, 1}},   {"^[F", {1, 1}},          {"^[5G", {2, 5}},     {"^[`", {2, 1}},
      {"^[H", {1, 1}},    {"^[;4f", {1, 4}},        {"^[3;200H", {3, 6}}, {"^[4d", {4, 3}},
      {"^8", {1, 1}},     {"^7^[H^8^[H^8", {2, 3}}, {"^[3r", {1, 1}},     {"^[2;2r", {2, 3}},
      {"^[1;5r", {2, 3}}, {"^[2;3r^[9B", {4, 1}},   {"^[2\b;4H", {2, 4}}, {"^[2\x18H", {2, 4}},
      {"^[1^[B", {3, 3}}, {"^[?6h^[3r", {3, 1}},    {"^[1?B", {2, 3}},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(after("^[2;3H" + output).cursor(), expected) << output;
  }
}

TEST(ScreenGrid, ErasesInsertsAndScrolls) {
  // The prefix fills all four rows and puts the cursor on the "i". Counts far too large are cut to
  // what is left of the row or region. With the region on rows 2 and 3, scrolling leaves rows 1
  // and 4 alone, and inserting or deleting lines, or a line feed on the last row, does nothing
  // while the cursor is outside it. The last case shows that a full reset drops the region: the
  // line feed on row 4 scrolls the whole screen.
  expect_shown("abcdefghijklmnopqrstuvwx^[2;3H",
               {
                   {"^[J", "abcdef|gh|| @2,3"},
                   {"^[1J", "|   jkl|mnopqr|stuvwx @2,3"},
                   {"^[2J", "||| @2,3"},
                   {"^[3J", "||| @2,3"},
                   {"^[?K", "abcdef|gh|mnopqr|stuvwx @2,3"},
                   {"^[1K", "abcdef|   jkl|mnopqr|stuvwx @2,3"},
                   {"^[2K", "abcdef||mnopqr|stuvwx @2,3"},
                   {"^[2X", "abcdef|gh  kl|mnopqr|stuvwx @2,3"},
                   {"^[2@", "abcdef|gh  ij|mnopqr|stuvwx @2,3"},
                   {"^[2P", "abcdef|ghkl|mnopqr|stuvwx @2,3"},
                   {"^[65535X^[B^[65535@^[B^[65535P", "abcdef|gh|mn|st @4,3"},
                   {"^[L", "abcdef||ghijkl|mnopqr @2,3"},
                   {"^[2M", "abcdef|stuvwx|| @2,3"},
                   {"^[S", "ghijkl|mnopqr|stuvwx| @2,3"},
                   {"^[2T", "||abcdef|ghijkl @2,3"},
                   {"^[2;3r^[2H\n\n", "abcdef|mnopqr||stuvwx @3,1"},
                   {"^[2;3r^[2H^M", "abcdef||ghijkl|stuvwx @2,1"},
                   {"^[2;3r^[2H^[65535S", "abcdef|||stuvwx @2,1"},
                   {"^[2;3r^[2H^[65535L", "abcdef|||stuvwx @2,1"},
                   {"^[2;3r^[H^[L^[4H^[M\n", "abcdef|ghijkl|mnopqr|stuvwx @4,1"},
                   {"^[2;3r^[1m^]2;t\a^[?25l^c^[4H\n", "||| @4,1"},
               });
}

TEST(ScreenGrid, ErasesWithTheBackgroundAlone) {
  for (const char* erasure : {"^[K", "^[2J", "^[2X", "^[2@", "^[2P", "^[L", "^[M", "^[T", "\n"}) {
    // The pen is underlined, red on blue, but the blanks get 44 alone: an underline would show on
    // them. The second pen in the expected bytes is the program's own, put back for the output
    // that follows. On a grid of one row, a line feed and the line operations blank the whole row.
    EXPECT_THAT(after(fmt::format("ab\r^[4;31;44m{}", erasure), 1, 2).render_repaint(),
                HasSubstr(escaped("^[1;1H^[0;44m  ^[0;4;31;44m")))
        << erasure;
  }
}

// What a line editor leaves after its prompt: each output, and whether the row is blank from the
// third column, just after it, on.
TEST(ScreenGrid, TellsWhetherARowIsBlankFromAColumn) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"$ ", true},              // A prompt and nothing after it.
      {"$ ab\b\b^[K", true},     // Typed, then erased.
      {"$ ab\b\b  \b\b", true},  // Typed, then overwritten with blanks.
      {"$ a\b", false},          // The cursor on a key that is still shown.
      {"$ ^[41m  ^[m", true},    // A blank with a background shows no text.
      {"$ 世", false},           // A wide character covers two cells.
      {"$       x", true},       // Text on the next row, past a wrap.
  };
  for (const auto& [output, blank] : cases) {
    // The position counts from 1, so this is the third column of the first row, wherever the
    // cursor itself ended up.
    EXPECT_EQ(after(output).blank_from({1, 3}), blank) << output;
  }
}

TEST(ScreenGrid, SwitchesScreens) {
  // Entering the alternate screen by any of its three modes clears it and takes the cursor home.
  // 1049 also saves the cursor and restores it on leaving, hence 2,3 again, while 1047 leaves it
  // where "x" put it, at 1,2. On the alternate screen already, 47 changes nothing and 1049 clears
  // without moving the cursor. Leaving by 1049 while on the primary screen does not restore
  // anything.
  expect_shown("\nab", {
                           {"^[?1049hx", "x||| @1,2"},
                           {"^[?1049hx^[?1049l", "|ab|| @2,3"},
                           {"^[?1049hx^[?1049l^[H^8", "|ab|| @2,3"},
                           {"^[?1047hx^[?1047l", "|ab|| @1,2"},
                           {"^[?47hx^[?47h", "x||| @1,2"},
                           {"^[?47hx^[?47l^[?47h", "||| @1,1"},
                           {"^[?1049hx^[?1049h", "||| @1,2"},
                           {"^7^[H^[?1049l", "|ab|| @1,1"},
                       });
}

// Each row is the state that some output leaves, what follows it, and the screen after both: for a
// viewer that saw all of it, and for one that joined in between and was sent a repaint instead.
TEST(ScreenGrid, KeepsWhatDecidesWhereTheNextOutputGoes) {
  // Here `before` sets up state that a picture alone may not show, and `after` makes it show.
  // After "abcdef" the repaint must leave the wrap pending; merely placing the cursor at 1,6 would
  // let "g" overwrite "f". The same goes for tab stops, insert, origin and wrap modes, character
  // sets and protected cells: in "a^[1\"qb^[0\"qc" the "b" is protected, so the selective erasure
  // "^[?2K" spares it, while a plain "^[K" or "^[2J" erases such cells too.
  const struct {
    std::string before;
    std::string after;
    std::string expected;
  } cases[] = {
      {"abcdef", "g", "abcdef|g|| @2,2"},
      {"abcd一", "x", "abcd一|x|| @2,2"},
      {"abcdef^[K", "g", "abcdeg||| @1,6"},
      {"abcdef^[J", "g", "abcdeg||| @1,6"},
      {"abcdef^[1K", "g", "     g||| @1,6"},
      {"abcdef^[2K", "g", "     g||| @1,6"},
      {"abcdef^[1J", "g", "     g||| @1,6"},
      {"abcdef^[2J", "g", "     g||| @1,6"},
      {"ab^7cd", "^8x", "abxd||| @1,4"},
      {"ab^[2;3r^[?6h", "^8x^[9;9Hy", "xb|||     y @4,6"},
      {"ab^[?1049hxy", "^[?1049l", "ab||| @1,3"},
      {"\nab^[?1049hxy", "^[?1049lz", "|abz|| @2,4"},
      {"ab^[?1047hxy", "^[?1047l", "ab||| @1,3"},
      {"^[3g^[3G^H^[H", "\tx\t", "  x||| @1,6"},
      {"^[4G^[g^[3G^H^[H", "\tx\t\ty^[Z^[Zz", "z x  y||| @1,2"},
      {"", "^[2Ix^[Zy", "y    x||| @1,2"},
      {"^[2;3r^[?6h", "^[Hx^[9;9Hy^[9Az", "|x    z|     y| @2,6"},
      {"^[2;3r^[?6h^[?6l", "^[Hx", "x||| @1,2"},
      {"abc^[H^[4h", "x一", "x一abc||| @1,4"},
      {"abc^[H^[4h^[4;20l", "x", "xbc||| @1,2"},
      {"^[?7l", "abcdefgh\r\n一二三四", "abcdeh|一二四|| @2,6"},
      {"a^[1\"qb^[0\"qc", "^[?2K", " b||| @1,4"},
      {"^[1\"q", "ab^[0mc^[?1Jd^[2J", "||| @1,5"},
      {"^[1\"qab^[2\"qcd", "^[H^[?J^[K", "||| @1,1"},
      {"^[1\"qab^[2\"qcd\nef", "^[?1J", "ab||| @2,6"},
      {"ab^[2;3r", "^#8x", "xEEEEE|EEEEEE|EEEEEE|EEEEEE @1,2"},
      {"^(0lq^(B", "q^)0\x0ex\x0fx", "┌─q│x||| @1,6"},
      {"^(0l", "q_", "┌─||| @1,4"},
      {"^(0^7^(B", "^8q", "─||| @1,2"},
      {"^)0\x0e^[?1049h\x0f^(0x^(B", "^[?1049lq", "─||| @1,2"},
      {"^(0^[?1049h^(Bq", "x", "qx||| @1,3"},
      {"^7^(0", "^8q", "q||| @1,2"},
      {"ab^[2;3r^[?6h", "^[?3lx\r\n\n\n\ny", "|||y @4,2"},
      {"^[2;3r^[?6h^7^[?6l", "^8^[Hx", "|x|| @2,2"},
      {"^[2;3r^[?6h^[?1049h^[?6l", "^[?1049l^[9;9Hx", "||     x| @3,6"},
      {"abcdef^7^[H", "^8g", "abcdef|g|| @2,2"},
      {"abcdef^[?1049hxy", "^[?1049lg", "abcdef|g|| @2,2"},
      {"abcd一^7^[H", "^8x", "abcd一|x|| @2,2"},
      // Each screen has a saved cursor of its own, which switching screens keeps.
      {"ab^7^[2Hcd^[?1049h", "^[?1049lx", "ab|cdx|| @2,4"},
      {"ab^[?1049h^[?1049l^[H", "^8x", "abx||| @1,4"},
      {"^[2;2H^[?1049h^[3;3H^7^[?1049l^[H", "^8x", "| x|| @2,3"},
      {"ab^[?1049h^[2;2H^7^[?1049l^[4;4H", "^[?1049h^8x", "| x|| @2,3"},
      {"^[?1049habcdef^(0^7^(B^[H", "^8q", "abcdef|─|| @2,2"},
      {"^[?1049habcdef^(0^7^(B^[?1049l^[H", "^[?1049h^8q", "|─|| @2,2"},
      {"^[?1049h^[2;2H^7^[?1049l^7^[4H", "^[?1047h^8^[?1047lx^8y", "y| x|| @1,2"},
  };
  for (const auto& [before, after_that, expected] : cases) {
    // The joiner has the default size of after(), as its repaint requires. No `before` ends inside
    // a sequence, so unfinished() need not be sent.
    ScreenGrid joiner(4, 6);
    joiner.advance(after(before).render_repaint());
    joiner.advance(escaped(after_that));
    EXPECT_EQ(shown(joiner), expected) << text::quote(before) << " and then " << after_that;
    EXPECT_EQ(shown(after(before + after_that)), expected) << text::quote(before + after_that);
  }

  // Restoring the cursor brings back the pen it was saved with.
  EXPECT_THAT(after("^[1m^7^[0m^8x").render_repaint(), HasSubstr(escaped("^[0;1mx")));
  // Leaving by 1049 brings back the pen that entering saved, so "x" is bold in spite of the "^[0m"
  // in between.
  EXPECT_THAT(after("^[1m^[?1049h^[0m^[?1049lx").render_repaint(), HasSubstr(escaped("^[0;1mx")));
  EXPECT_THAT(after("^[?5h").render_repaint(), HasSubstr(escaped("^[?5h")));
  // With nothing saved, restoring gives the state of a fresh screen.
  EXPECT_EQ(after("^[1m^(0^[?6h^[2;2H^8q").render_repaint(), after("q").render_repaint());
}

TEST(ScreenGrid, ReadsAndWritesPens) {
  // Here `output` is the numbers of one SGR sequence and `expected` the pen as the repaint writes
  // it: reset first, attributes in rising order, then colours in their shortest form. An empty
  // number is 0, so "1;;3" loses its bold. Palette colour 9 as a background becomes 101, and 257
  // keeps its low byte, 1, and becomes 31. A colour cut short or lacking a part leaves the old
  // one, and an unknown kind is skipped alone, so "38;7;1" still sets 7 and 1. Underline colours
  // (58) are skipped with their numbers.
  const Case cases[] = {
      {"9;8;7;6;5;4:3;3;2;1", "0;1;2;3;4;5;7;8;9"},
      {"1;2;3;4;5;7;8;9;22;23;24;25;27;28;29", "0"},
      {"1;4;91;21;22", "0;4;91"},
      {"1;31m^[", "0"},
      {"1;;3", "0;3"},
      {"37;40", "0;37;40"},
      {"97;100", "0;97;100"},
      {"31;41;39;49", "0"},
      {"38;5;196;48;5;9;1", "0;1;38;5;196;101"},
      {"38:5:257;48;2;10;20;30", "0;31;48;2;10;20;30"},
      {"38:2::10:20:30;48:2:1:2:3;4", "0;4;38;2;10;20;30;48;2;1;2;3"},
      {"31;38;2;1;3", "0;31"},
      {"31;38;2;1;;3;4", "0;4;31"},
      {"31;38:5;38:2:1:2;38;5", "0;31"},
      {"38;7;1", "0;1;7"},
      {"58;5;1;58;2;1;3;4;58:5:1;32", "0;32"},
      {">4;1", "0"},
      // A sequence holds 64 numbers at most, and one with more does nothing.
      {"3" + text::repeat(";1", 63), "0;1;3"},
      {"3" + text::repeat(";1", 64), "0"},
      {"3;1" + text::repeat(":1", 62), "0;1;3"},
      {"3;1" + text::repeat(":1", 63), "0"},
  };
  for (const auto& [codes, expected] : cases) {
    // Nothing is printed, so the pen stands directly between the home sequence and the region.
    // Matching both neighbours makes any extra or missing number fail.
    EXPECT_THAT(after("^[" + codes + "m").render_repaint(),
                HasSubstr(escaped("^[H^[" + expected + "m^[r")))
        << codes;
  }
}

TEST(ScreenGrid, RepaintsExactly) {
  // The order of the bytes matters. The pen is reset before the clear, or the blanks could take
  // its background. In the third case the cursor goes to 1,5 before "^[?1049h", because entering
  // saves it there for the primary screen. The region comes before the final cursor position,
  // since setting it moves the cursor home. Trailing plain blanks, as after "hello", are left out.
  const Case cases[] = {
      {"", "^[?1049l^[0m^[2J^[H^[0m^[r^[?25h^[1;1H"},
      {"hello   \r\n", "^[?1049l^[0m^[2J^[H^[1;1Hhello^[0m^[r^[?25h^[2;1H"},
      {"gone^[?1049;25h^]0;a;\xff^\\^[?25l^[2;10r^[2H ^[1m一^[4Hb^[;41m ^[3m",
       "^[?1049l^]2;a;�\a^[0m^[2J^[H^[1;1Hgone^[1;5H^[?1049h^[2J"
       "^[2;1H ^[0;1m一^[4;1Hb^[0;41m ^[0;3;41m^[2;10r^[?25l^[4;3H"},
      {"^]2\a", "^[?1049l^]2;\a^[0m^[2J^[H^[0m^[r^[?25h^[1;1H"},
      {"^[?1049hx^]2;t\a^[1m^[?25l^[2;3r^c", "^[?1049l^[0m^[2J^[H^[0m^[r^[?25h^[1;1H"},
      // Each bad byte of a title comes back as three: no more than a string holds is kept.
      {"^]2;" + text::repeat("\xff", 400) + "\a",
       "^[?1049l^]2;" + text::repeat("�", 340) + "\a^[0m^[2J^[H^[0m^[r^[?25h^[1;1H"},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(after(output, 24, 80).render_repaint(), escaped(expected));
  }
}

// A terminal may draw the screen at any byte of a repaint: what it has shown of the primary screen
// stays, even while the alternate screen's saved cursor is set up there.
TEST(ScreenGrid, RepaintsWithoutTakingBackWhatItShowed) {
  // Each of these ends on the primary screen with a cursor saved on the alternate one, so the
  // repaint has to visit that saved position before it is done.
  const std::string outputs[] = {
      "ab^[?1049h^[2;2H^7^[?1049l",
      "abcdef^[?1049h^[Hxyzxyz^7^[?1049l^[2Hcd",
      "ab^7^[?1049h^[3;3H^7^[?1049l^[4;4H",
  };
  // The rows, each as wide as the screen, without the cursor.
  const auto rows_of = [](const ReferenceTerminal& terminal) {
    const std::string text = terminal.text();
    // Split a named string: the views that split gives must outlive the loop's range expression.
    const std::string cells = text.substr(0, text.rfind(" @"));
    std::vector<std::string> rows;
    for (std::string_view row : text::split(cells, "|")) {
      // Trailing blanks are dropped from the text, so rows are padded for the lookups by column
      // below. This counts bytes, which equal columns because these outputs print ASCII alone.
      rows.emplace_back(row).resize(6, ' ');
    }
    return rows;
  };
  for (const std::string& output : outputs) {
    const std::string repaint = after(output).render_repaint();
    const std::vector<std::string> final_rows = rows_of(ReferenceTerminal(4, 6, repaint));
    ReferenceTerminal terminal(4, 6);
    bool shown[4][6] = {};  // The cell has shown its final character.
    for (std::size_t at = 0; at < repaint.size(); ++at) {
      terminal.write(repaint.substr(at, 1));
      const std::vector<std::string> now = rows_of(terminal);
      for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 6; ++col) {
          const bool shows = now[row][col] == final_rows[row][col];
          // A cell may differ from its final character until it first shows it, but not
          // afterwards.
          ASSERT_TRUE(shows || !shown[row][col])
              << text::quote(output) << ": " << text::join(now, "|") << " after "
              << text::quote(repaint.substr(0, at + 1));
          // Cells that end up blank are not tracked: they match on the cleared screen from the
          // start, and anything drawn there for a moment would count as taken back.
          shown[row][col] |= shows && final_rows[row][col] != ' ';
        }
      }
    }
  }
}

TEST(ScreenGrid, CapturesWhatItDoesNotKeep) {
  // These come back byte for byte. They include "^(B", although the model follows character sets
  // as well.
  const std::string passed =
      "\a^=^(B^[?2004h^[c^[>4;1m^[?1;1;0S^[?1r^[2 q^[?1:2;3$p^]52;c;eA==\a^]10;?^\\";
  // A missing number comes back as 0, as in "^[0;5t". Text, pens, cursor moves, titles, links and
  // the full reset are not passed on, and neither is a string or a sequence that is too long,
  // which is dropped whole rather than cut.
  const Case cases[] = {
      {passed, passed},
      {"^[;5t", "^[0;5t"},
      {"\a^c\x0e", "\a\x0e"},
      {"a\r\n^[1m^[?25l^7^]2;title\a^]8;;http://a^\\^[5n^Pq\a\n^\\^_x^\\", ""},
      {"^]52;c;" + std::string(2000, 'A') + "\a^[" + text::repeat("1;", 100) + "t", ""},
  };
  for (const auto& [output, expected] : cases) {
    // The bell sent before the capture must not turn up in it.
    EXPECT_EQ(after("\a").advance_captured(escaped(output)), escaped(expected));
  }
  // A sequence that began before the capture and ends within it is passed on whole, not just its
  // last bytes.
  EXPECT_EQ(after("^[?20").advance_captured("04h"), escaped("^[?2004h"));
}

TEST(ScreenGrid, ResizesBothScreensFromTheTopLeft) {
  // Shrinking to 2 by 3 cuts both screens: "def" and the row "mnopqr" do not come back with the
  // larger size, and the wide character split at column 3 becomes a blank. The primary screen's
  // saved cursor was at 3,6 and is still there after growing to 5 by 8, although the size in
  // between was smaller than that.
  ScreenGrid screen = after("abcdefg\u0301h一二mnopqr^[?1049h^[2;3r^[Hxyzw^[4;6H");
  screen.resize(2, 3);
  EXPECT_EQ(shown(screen, 2, 3), "xyz| @2,3");
  screen.resize(5, 8);
  screen.advance(escaped("^[?1049l"));
  EXPECT_EQ(shown(screen, 5, 8), "abc|g\u0301h||| @3,6");
  EXPECT_THAT(screen.render_repaint(), HasSubstr(escaped("^[r")));
}

TEST(ScreenGrid, BringsSizesWithinBounds) {
  // The move goes to the farthest corner, so the cursor tells the size: 65535 rows became 2000,
  // and 0 columns became 1.
  ScreenGrid screen = after("^[65535;65535H", 65535, 0);
  EXPECT_EQ(screen.cursor(), (CursorPosition{2000, 1}));
  screen.resize(0, 65535);
  screen.advance(escaped("^[65535;65535H"));
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 2000}));
}

// Whole sequences, runs of text and common characters are read in one go when all their bytes are
// at hand, and byte by byte otherwise: both must leave the same screen and pass on the same bytes.
TEST(ScreenGrid, ReadsOutputWholeAsItDoesByteByByte) {
  // The third group puts stray bytes, controls and an ESC inside sequences; the fifth has
  // surrogates, overlong forms and characters broken off. Some literals are split because a hex
  // escape takes in every hex digit after it: "\x7f2H" would not be the byte 7f and then "2H".
  std::vector<std::string> cases = {
      "^[m^[0m^[1;31mx^[38;5;196m^[38:2::1:2:3m^[48;2;1;2;3my^[39;49m^[;m",
      "^[c^[>c^[5;7H^[K^[?25l^[>4;1m^[=5u^[?1;2;3$p^[1$p^[1 q^[2\"q",
      "^[1?h^[??h^[?1;?h^[1;2^[H^[1\n2H^[1\a;2H^[1\x7f"
      "2H^[1\xe4\xb8\x80"
      "2H^[^[[3G",
      "^[" + text::repeat("1;", 70) + "H^[" + text::repeat("9:", 70) + "m^[" +
          text::repeat("7", 20) + "m",
      "\xe4\xb8\x80\xe0\xa0\x80\xe0\x80\x80\xed\x9f\xbf\xed\xa0\x80\xef\xbf\xbd"
      "\xef\xbf\xbf\xee\x80\x80\xe1\x80\xe1\x80"
      "a\xe4\xb8\xe4\xb8\x80\xf0\x9f\x98\x80",
      "\xe3\x81\x8b\xe3\x82\x99\xea\xb0\x80\xe3\x80\x80\xef\xbd\xb1",
  };
  // Each byte that ends a run of printable text, at every place in two words of it.
  for (const char edge : {'\x1f', ' ', '~', '\x7f', '\x80', '\xff', '\x1b'}) {
    for (std::size_t at = 0; at < 16; ++at) {
      std::string text = "abcdefghijklmnopq";
      text[at] = edge;
      cases.push_back(text);
    }
  }
  for (const std::string& output : cases) {
    const std::string bytes = escaped(output);
    ScreenGrid whole(4, 20);
    ScreenGrid cut(4, 20);
    std::string passed;
    // Each call begins a new capture, so the pieces have to be joined to compare with the single
    // one.
    for (const char byte : bytes) passed += cut.advance_captured({&byte, 1});
    EXPECT_EQ(whole.advance_captured(bytes), passed) << text::quote(bytes);
    EXPECT_EQ(whole.render_repaint(), cut.render_repaint()) << text::quote(bytes);
    // A case may end inside a sequence or character, which the repaint does not show, so the bytes
    // held back are compared too.
    EXPECT_EQ(whole.unfinished(), cut.unfinished()) << text::quote(bytes);
  }
}

// Plain noise seldom makes a sequence, so most of this is made of their pieces.
std::string noise(std::mt19937& random) {
  // Entries that appear more than once, like "\033[", are drawn more often. Many pieces are
  // deliberately incomplete, so that what comes next, be it another piece or a random byte,
  // finishes or breaks the sequence.
  static constexpr std::string_view pieces[] = {
      "\033[", "\033[", "\033[",  "\033[?1049", "\033]2;", "\033", "1",       "2",        "3",
      "65535", ";",     ":",      "38;5;",      "44m",     "一",   "\u0301",  "\r\n",     "\a",
      "@",     "P",     "X",      "K",          "H",       "r",    "\033[?6", "\033[?47", "\033[4",
      "\0337", "\0338", "\033#8", "\033[?",     "\"q",     "\t",   "g",       "h",        "l",
      "J",     "Z",     "I",      "x",          "\033(0",  "\016", "\017"};
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    if (random() % 3 == 0) {
      bytes += static_cast<char>(random());
    } else {
      bytes += pieces[random() % std::size(pieces)];
    }
  }
  return bytes;
}

TEST(ScreenGrid, TakesAnyBytesCutAnywhereAndRepaintsToTheSameScreen) {
  // The fixed seed makes every run use the same bytes, sizes and cuts, so a failing round can be
  // repeated.
  std::mt19937 random(1);
  // Both grids live through all the rounds, so modes, saved cursors and half-read sequences carry
  // over into the next size and the next noise.
  ScreenGrid whole(1, 1);
  ScreenGrid cut(1, 1);
  for (int round = 0; round < 2000; ++round) {
    const int rows = 1 + random() % 6;
    const int cols = 2 + random() % 10;
    whole.resize(rows, cols);
    cut.resize(rows, cols);

    const std::string bytes = noise(random);
    std::string captured;
    for (std::size_t at = 0, size = 0; at < bytes.size(); at += size) {
      // A chunk has 0 to 3 bytes, so empty output is tried too, and a character of three bytes is
      // often cut.
      size = random() % 4;
      captured += cut.advance_captured(std::string_view(bytes).substr(at, size));
    }
    // This call also feeds `whole`, so it has to stay ahead of the repaint comparison. The
    // assertions stop the test at the first difference, which the grids would otherwise carry into
    // later rounds.
    ASSERT_EQ(captured, whole.advance_captured(bytes)) << round;
    ASSERT_EQ(cut.render_repaint(), whole.render_repaint()) << round;

    ScreenGrid joiner(rows, cols);
    joiner.advance(whole.render_repaint());
    // A repaint must reproduce itself: a grid that has read it gives the same bytes, so any state
    // that the repaint writes but does not restore shows here.
    ASSERT_EQ(joiner.render_repaint(), whole.render_repaint()) << round;
  }
}

}  // namespace
}  // namespace kiv::terminal
