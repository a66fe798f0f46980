// Text as the message pages show it.
#pragma once

#include <string>
#include <string_view>

namespace kiv::web {

// Escapes the five characters that HTML gives a meaning: " & ' < >.
std::string escape_html(std::string_view text);

// The body of an event text, unescaped; any other text as it stands.
std::string shown_body(std::string_view text);

}  // namespace kiv::web
