#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::mail {

// The first `max` different words of the text that look like an absolute, home-relative or drive
// path, without the quotes, brackets and punctuation around them.
std::vector<std::string> quoted_path_candidates(std::string_view text, std::size_t max);

}  // namespace kiv::mail
