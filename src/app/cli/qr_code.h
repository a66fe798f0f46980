// A QR code drawn in text.
#pragma once

#include <optional>
#include <string>

namespace kiv::cli {

// Two rows of modules to a line, the dark ones as half blocks, inside a quiet zone. There is no
// line feed at the end. None when the text is too long for any QR code.
std::optional<std::string> qr_unicode(const std::string& text);

}  // namespace kiv::cli
