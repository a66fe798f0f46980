#include "link/terminal/sequences.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/text/ascii.h"

namespace kiv::terminal {
namespace {

// Goes on with a number that an earlier chunk may have begun.
std::size_t read_digits(std::string_view bytes, std::uint16_t& number) {
  int value = number;
  std::size_t at = 0;
  for (; at < bytes.size() && text::is_ascii_digit(bytes[at]); ++at) {
    value = std::min(value * 10 + (bytes[at] - '0'), 0xffff);
  }
  number = value;
  return at;
}

}  // namespace

std::size_t Parameters::read(std::string_view bytes) {
  if (groups_ == 0) begin_group();
  std::size_t at = 0;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= ';') {
    if (bytes[at] == ';') {
      begin_group();
      ++at;
      continue;
    }
    if (bounds_[groups_] == bounds_[groups_ - 1]) begin_value();
    if (bytes[at] == ':') {
      begin_value();
      ++at;
    }
    at += read_digits(bytes.substr(at), values_[bounds_[groups_] - 1]);
  }
  return at;
}

inline void Parameters::begin_group() {
  if (groups_ == capacity) {
    overflowed_ = true;
  } else {
    bounds_[groups_ + 1] = bounds_[groups_];
    ++groups_;
  }
}

inline void Parameters::begin_value() {
  if (bounds_[groups_] == capacity) {
    overflowed_ = true;
  } else {
    values_[bounds_[groups_]++] = 0;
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
