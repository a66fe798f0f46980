#include "service/broker/persons_line.h"

#include <cstddef>

namespace kiv::broker {
namespace {

constexpr char escape = '\x1b';

bool ends_a_line(char key) { return key == '\r' || key == '\n' || key == '\x03' || key == '\x15'; }
bool hands_a_line(char key) { return key == '\r' || key == '\n' || key == '\x03'; }

bool is_report(char final, std::string_view parameters, std::string_view intermediates) {
  switch (final) {
    case 'I':
    case 'O': return parameters.empty();   // The focus, gained or lost.
    case 'R':                              // Where the cursor is.
    case 'n':                              // That the terminal is well.
    case 't': return !parameters.empty();  // The window's size.
    case 'c': return parameters.starts_with('?') || parameters.starts_with('>');  // What it is.
    case 'u': return parameters.starts_with('?');  // How it reports keys.
    case 'M':
    case 'm': return parameters.starts_with('<');  // The mouse.
    case 'y': return intermediates == "$";         // How a mode is set.
    default: return false;
  }
}

// An escape, "[", parameters, intermediates and a final byte; or the mouse's older form, whose
// three bytes after "[M" are a button and a place.
std::size_t control_report_length(std::string_view keys) {
  if (keys[2] == 'M') return keys.size() >= 6 ? 6 : 0;
  std::size_t at = 2;
  while (at < keys.size() && keys[at] >= 0x30 && keys[at] <= 0x3f) ++at;
  const std::string_view parameters = keys.substr(2, at - 2);
  const std::size_t intermediates_at = at;
  while (at < keys.size() && keys[at] >= 0x20 && keys[at] <= 0x2f) ++at;
  if (at == keys.size() || keys[at] < 0x40 || keys[at] > 0x7e) return 0;
  const std::string_view intermediates = keys.substr(intermediates_at, at - intermediates_at);
  return is_report(keys[at], parameters, intermediates) ? at + 1 : 0;
}

// An escape and "]" or "P", up to a bell or an escape and "\".
std::size_t string_report_length(std::string_view keys) {
  for (std::size_t at = 2; at < keys.size(); ++at) {
    if (keys[at] == '\a') return at + 1;
    if (keys[at] == escape) return at + 1 < keys.size() && keys[at + 1] == '\\' ? at + 2 : 0;
  }
  return 0;
}

// How long the terminal's report is that the keys begin with; 0 for one that they do not.
std::size_t report_length(std::string_view keys) {
  if (keys.size() < 3 || keys[0] != escape) return 0;
  if (keys[1] == '[') return control_report_length(keys);
  if (keys[1] == ']' || keys[1] == 'P') return string_report_length(keys);
  return 0;
}

}  // namespace

LineKeys line_keys(std::string_view keys, std::string_view signal_keys) {
  LineKeys line;
  while (!keys.empty()) {
    if (const std::size_t report = report_length(keys)) {
      keys.remove_prefix(report);
      continue;
    }
    const char key = keys.front();
    keys.remove_prefix(1);
    line.handed = line.handed || hands_a_line(key);
    if (ends_a_line(key)) {
      line.after = LineKeys::After::ended;
    } else if (!signal_keys.contains(key)) {
      line.after = LineKeys::After::begun;
    }
  }
  return line;
}

}  // namespace kiv::broker
