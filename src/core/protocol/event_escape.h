// The escapes that keep an event on one line, with no raw quote or angle bracket in a value or in
// the body. Unescaping gives the text back with every line ending as "\n".
#pragma once

#include <string>
#include <string_view>

namespace kiv::protocol {

// A line ending is written "&#10;".
std::string event_attr_escape(std::string_view text);
std::string event_attr_unescape(std::string_view text);

// A line ending is written "<br>".
std::string event_body_escape(std::string_view text);
std::string event_body_unescape(std::string_view text);

// What a value or a body reads as once escaped and unescaped: every line ending as "\n".
std::string as_unescaped(std::string_view text);

}  // namespace kiv::protocol
