#include "link/terminal/pen.h"

#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace kiv::terminal {
namespace {

enum Code {
  reset = 0,
  bold = 1,
  dim = 2,
  rapid_blink = 6,
  strike = 9,
  attribute_off = 20,  // Plus the attribute's code.
  foreground_base = 30,
  background_base = 40,
  extended_underline_color = 58,
};

// The codes of a colour, from its base: the first eight are the indexed colours 0 to 7.
enum ColorOffset { extended = 8, standard = 9, bright = 60 };

// What follows an extended colour's code.
enum Selector { direct = 2, indexed = 5 };

bool is_attribute(int code) { return code >= bold && code <= strike && code != rapid_blink; }

// 38:5:index, 38:2:red:green:blue, or that with a colour space before the red.
std::optional<Color> color_within(Parameters::Group group) {
  if (group[1] == indexed && group.size() >= 3) return Color::indexed(group[2]);
  if (group[1] != direct || group.size() < 5) return std::nullopt;
  const auto rgb = group.last<3>();
  return Color::direct(rgb[0], rgb[1], rgb[2]);
}

// The colour that the code at `at` introduces. Leaves `at` on the last group that belongs to it.
std::optional<Color> extended_color(const Parameters& sgr, std::size_t& at) {
  if (sgr.group(at).size() > 1) return color_within(sgr.group(at));

  const auto given = [&](std::size_t index) { return !sgr.group(index).empty(); };
  if (sgr[at + 1] == indexed) {
    at += 2;
    if (given(at)) return Color::indexed(sgr[at]);
  } else if (sgr[at + 1] == direct) {
    at += 4;
    if (given(at - 2) && given(at - 1) && given(at)) {
      return Color::direct(sgr[at - 2], sgr[at - 1], sgr[at]);
    }
  }
  return std::nullopt;
}

// False when the code at `at` is none of this colour's.
bool apply_color(Color& color, int base, const Parameters& sgr, std::size_t& at) {
  const int offset = sgr[at] - base;
  if (offset >= 0 && offset < 8) {
    color = Color::indexed(offset);
  } else if (offset >= bright && offset < bright + 8) {
    color = Color::indexed(offset - bright + 8);
  } else if (offset == extended) {
    color = extended_color(sgr, at).value_or(color);
  } else if (offset == standard) {
    color = {};
  } else {
    return false;
  }
  return true;
}

void push_color(std::string& sgr, Color color, int base) {
  const auto out = std::back_inserter(sgr);
  const int first = color.index_or_red;
  if (color.kind == Color::Kind::standard) return;
  if (color.kind == Color::Kind::direct) {
    fmt::format_to(out, ";{};2;{};{};{}", base + extended, first, color.green, color.blue);
  } else if (first >= 16) {
    fmt::format_to(out, ";{};5;{}", base + extended, first);
  } else {
    fmt::format_to(out, ";{}", first < 8 ? base + first : base + bright + first - 8);
  }
}

}  // namespace

void Pen::apply(const Parameters& sgr) {
  const Pen reset_pen{.attributes = static_cast<std::uint16_t>(attributes & protection)};
  if (sgr.size() == 0) *this = reset_pen;
  for (std::size_t at = 0; at < sgr.size(); ++at) {
    const int code = sgr[at];
    const int ended = code - attribute_off;
    if (code == reset) {
      *this = reset_pen;
    } else if (is_attribute(code)) {
      attributes |= 1 << code;
    } else if (ended == dim) {
      attributes &= ~(1 << bold | 1 << dim);
    } else if (ended != bold && is_attribute(ended)) {
      attributes &= ~(1 << ended);
    } else if (code == extended_underline_color) {
      extended_color(sgr, at);  // Not kept, but its numbers must not be read as codes.
    } else if (!apply_color(foreground, foreground_base, sgr, at)) {
      apply_color(background, background_base, sgr, at);
    }
  }
}

std::string Pen::encode() const {
  std::string sgr = "\x1b[0";
  for (int code = bold; code <= strike; ++code) {
    if ((attributes & 1 << code) != 0) sgr += {';', static_cast<char>('0' + code)};
  }
  push_color(sgr, foreground, foreground_base);
  push_color(sgr, background, background_base);
  sgr += 'm';
  return sgr;
}

}  // namespace kiv::terminal
