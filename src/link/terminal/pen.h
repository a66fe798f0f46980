// The attributes and colours of text, and the SGR sequences that set them.
#pragma once

#include <cstdint>
#include <string>

#include "link/terminal/sequences.h"

namespace kiv::terminal {

struct Color {
  enum class Kind : std::uint8_t { standard, indexed, direct };

  // Numbers are cut to their low eight bits.
  static Color indexed(int index) { return {Kind::indexed, static_cast<std::uint8_t>(index)}; }
  static Color direct(int red, int green, int blue) {
    return {Kind::direct, static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
            static_cast<std::uint8_t>(blue)};
  }

  bool operator==(const Color&) const = default;

  Kind kind = Kind::standard;  // Whichever the terminal has by default.
  std::uint8_t index_or_red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

struct Pen {
  // Changes the pen as ESC [ … m does.
  void apply(const Parameters& sgr);
  // The sequence that makes any pen this one.
  std::string encode() const;

  bool operator==(const Pen&) const = default;

  Color foreground;
  Color background;
  // Bit n stands for what SGR code n turns on: bold, dim, italic, underline, blink, inverse, hidden
  // and strike.
  std::uint16_t attributes = 0;
};

}  // namespace kiv::terminal
