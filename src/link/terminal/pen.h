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

  // Whether a selective erasure passes over what is written with it. SGR leaves it as it is, and
  // `encode` has no part of it.
  bool is_protected() const { return (attributes & protection) != 0; }
  void set_protected(bool on) {
    attributes =
        static_cast<std::uint16_t>(on ? attributes | protection : attributes & ~protection);
  }
  // The same but for the protection.
  bool looks_like(const Pen& other) const {
    return foreground == other.foreground && background == other.background &&
           ((attributes ^ other.attributes) & ~protection) == 0;
  }

  bool operator==(const Pen&) const = default;

  static constexpr std::uint16_t protection = 1 << 15;

  Color foreground;
  Color background;
  // Bit n stands for what SGR code n turns on: bold, dim, italic, underline, blink, inverse, hidden
  // and strike; the last bit is the protection.
  std::uint16_t attributes = 0;
};

}  // namespace kiv::terminal
