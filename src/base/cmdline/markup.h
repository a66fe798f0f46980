// The light markup of help and guidance texts, and whether to show it in colour.
#pragma once

#include <string>
#include <string_view>

namespace kiv::cmdline {

// CLICOLOR_FORCE decides first, then NO_COLOR, then CLICOLOR, then whether it is a terminal.
bool stdout_color();
bool stderr_color();

// Shows "# headings" and **bold** in bold and `code` in cyan, or without colour just drops the
// marks. Of a [link](target) the label remains. A span may run on into an indented line only;
// marks that close nowhere, and escape sequences, are kept as they are.
std::string render(std::string_view text, bool color);

}  // namespace kiv::cmdline
