#include "link/terminal/sequences.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/text/ascii.h"

namespace kiv::terminal {
// The state is kept in locals while the bytes are read, and stored once: a sequence's numbers are a
// good part of a coloured screen, and going through the arrays for each byte doubled their cost.
// Once some did not fit, what lies in the arrays no longer matters.
std::size_t Parameters::read(std::string_view bytes) {
  if (groups_ == 0) begin_group();
  std::size_t groups = groups_;
  std::size_t end = bounds_[groups];  // Of the values so far.
  bool overflowed = overflowed_;
  // Whether the last value of the group, which an earlier chunk may have begun, goes on.
  bool in_value = end > bounds_[groups - 1];
  int value = in_value ? values_[end - 1] : 0;

  const auto finish_value = [&] {
    if (in_value) values_[end - 1] = value;
    in_value = false;
    value = 0;
  };
  const auto begin_value = [&] {
    if (end == capacity) {
      overflowed = true;
    } else {
      ++end;
      in_value = true;
    }
  };

  std::size_t at = 0;
  for (; at < bytes.size(); ++at) {
    const char byte = bytes[at];
    if (text::is_ascii_digit(byte)) {
      if (!in_value) begin_value();
      value = std::min(value * 10 + (byte - '0'), 0xffff);
    } else if (byte == ':') {
      if (!in_value) begin_value();
      finish_value();
      begin_value();
    } else if (byte == ';') {
      finish_value();
      bounds_[groups] = end;
      if (groups == capacity) {
        overflowed = true;
      } else {
        bounds_[++groups] = end;
      }
    } else {
      break;
    }
  }
  finish_value();
  bounds_[groups] = end;
  groups_ = groups;
  overflowed_ = overflowed;
  return at;
}

void Parameters::begin_group() {
  if (groups_ == capacity) {
    overflowed_ = true;
  } else {
    bounds_[groups_ + 1] = bounds_[groups_];
    ++groups_;
  }
}

void EscSequence::encode(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "\x1b{}{}", intermediates, final);
}

void CsiSequence::encode(std::string& out) const {
  out += "\x1b[";
  if (marker != 0) out += marker;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i > 0) out += ';';
    const Parameters::Group group = parameters.group(i);
    out += group.empty() ? "0" : fmt::to_string(fmt::join(group, ":"));
  }
  out += intermediates;
  out += final;
}

void OscString::encode(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "\x1b]{}{}", text, ended_by_bell ? "\a" : "\x1b\\");
}

}  // namespace kiv::terminal
