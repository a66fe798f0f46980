// Splits a terminal's output into text, controls and escape sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "link/terminal/sequences.h"

namespace kiv::terminal {

// What a handler is given is only borrowed for the call.
class EscapeHandler {
 public:
  // A run of characters from space to '~'.
  virtual void on_ascii(std::string_view text) = 0;
  // One from U+00A0 on; U+FFFD for bytes that are not UTF-8.
  virtual void on_character(char32_t character) = 0;
  // A byte below space, other than ESC.
  virtual void on_control(char byte) = 0;
  virtual void on_esc(const EscSequence& sequence) = 0;
  virtual void on_csi(const CsiSequence& sequence) = 0;
  virtual void on_osc(const OscString& string) = 0;

 protected:
  ~EscapeHandler() = default;
};

// The input may be cut anywhere, even inside a character, and may be any bytes at all: the parser's
// memory is bounded. It drops DEL, the C1 controls, malformed and overlong sequences, and device
// control and application strings.
class EscapeParser {
 public:
  // Of an OSC string. The rest is cut off.
  static constexpr std::size_t longest_string = 1024;

  void advance(std::string_view bytes, EscapeHandler& handler);

  // Bytes that leave another parser in the middle of the same character or sequence, so that it
  // makes sense of the rest. Empty between two.
  std::string_view unfinished() const;

 private:
  enum class State { ground, escape, csi, osc, ignored_string };

  // These give the number of bytes that they took.
  std::size_t step(std::string_view bytes, EscapeHandler& handler);
  std::size_t read_whole_csi(std::string_view bytes, EscapeHandler& handler);
  std::size_t read_text(std::string_view bytes, EscapeHandler& handler);
  std::size_t read_csi(std::string_view bytes, EscapeHandler& handler);
  std::size_t resume_character(std::string_view bytes, EscapeHandler& handler);

  void read_control(char byte, EscapeHandler& handler);
  void read_escape(char byte, EscapeHandler& handler);
  void collect(char byte, std::size_t limit);
  void begin(State state);
  void keep_opening(std::string_view bytes);

  State state_ = State::ground;
  std::string partial_character_;

  // Of the sequence being read.
  char marker_ = 0;
  Parameters parameters_;
  std::string collected_;  // Its intermediates, or its string.
  bool spoiled_ = false;   // It is malformed or did not fit.
  std::string opening_;    // As it came, up to the end of the last input.
};

}  // namespace kiv::terminal
