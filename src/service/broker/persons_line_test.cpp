#include "service/broker/persons_line.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::broker {
namespace {

using enum LineKeys::After;

TEST(LineKeys, TheLastKeyThatIsThePersonsSaysWhereTheLineStands) {
  const struct {
    std::string keys;
    LineKeys::After after;
    bool handed;
  } cases[] = {
      {"", as_before, false},
      {"ec", begun, false},
      {"echo hi\r", ended, true},
      {"ls\rec", begun, true},
      {"\n", ended, true},
      {"half\x03", ended, true},
      {"half\x15", ended, false},
      {"\x15x", begun, false},
      // Keys that edit or recall a line, and a paste, begin one.
      {"\x1b", begun, false},
      {"\x1b[A", begun, false},
      {"\x1bOA", begun, false},
      {"\x1b[200~ls\r\x1b[201~", begun, true},
      // What a terminal says of itself.
      {"\x1b[I", as_before, false},
      {"\x1b[O", as_before, false},
      {"\x1b[12;40R", as_before, false},
      {"\x1b[?62;22c", as_before, false},
      {"\x1b[>1;10;0c", as_before, false},
      {"\x1b[0n", as_before, false},
      {"\x1b[8;24;80t", as_before, false},
      {"\x1b[?2004;1$y", as_before, false},
      {"\x1b[?1u", as_before, false},
      {"\x1b]11;rgb:0000/0000/0000\a", as_before, false},
      {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\", as_before, false},
      {"\x1bP1+r544e=787465726d\x1b\\", as_before, false},
      {"\x1b[<0;10;5M\x1b[<0;10;5m", as_before, false},
      {"\x1b[M !!", as_before, false},
      {"\r\x1b[I", ended, true},
      {"a\x1b[O", begun, false},
      // A report cut short is taken for keys.
      {"\x1b]11;rgb:00", begun, false},
      {"\x1b[12;4", begun, false},
  };
  for (const auto& [keys, after, handed] : cases) {
    const LineKeys line = line_keys(keys);
    EXPECT_EQ(line.after, after) << testing::PrintToString(keys);
    EXPECT_EQ(line.handed, handed) << testing::PrintToString(keys);
  }
}

// With its signals on, the terminal makes a signal of ctrl+z or ctrl+\ and passes nothing on to
// the line; with them off (a raw program, `stty -isig`) they are keys like any other.
TEST(LineKeys, AKeyThatTheTerminalMakesASignalOfLeavesTheLineAsItWas) {
  const std::string signalling = "\x03\x1c\x1a";
  const struct {
    std::string keys, signal_keys;
    LineKeys::After after;
  } cases[] = {
      {"\x1a", signalling, as_before},
      {"\x1c", signalling, as_before},
      {"\x1a\x1c\x1a", signalling, as_before},
      {"half\x1a", signalling, begun},
      {"half\x1c", signalling, begun},
      {"ls\r\x1a", signalling, ended},
      {"\x1ax", signalling, begun},
      {"\x03", signalling, ended},
      // Its own keys, not ctrl+z's byte, are asked of its settings.
      {"\x1a", "\x03\x07", begun},
      {"\x07", "\x03\x07", as_before},
      // Its signals off.
      {"\x1a", "", begun},
      {"\x1c", "", begun},
  };
  for (const auto& [keys, signal_keys, after] : cases) {
    EXPECT_EQ(line_keys(keys, signal_keys).after, after)
        << testing::PrintToString(keys) << " with " << testing::PrintToString(signal_keys);
  }
}

}  // namespace
}  // namespace kiv::broker
