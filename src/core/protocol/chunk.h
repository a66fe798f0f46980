// Some readers cannot take a line of any length, so a long event goes out as several:
//
//   <EVENT-PART seq="1/2" id="5f3a09c1" type="msg" from="alice">fish &a</EVENT-PART>
//   <EVENT-PART seq="2/2" id="5f3a09c1">mp; chips</EVENT-PART>
//
// A cut can fall inside an entity, though never inside a character: the reader joins the bodies
// first and unescapes then.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::protocol {

// The part lines, each at most `max_bytes` long. The text comes back alone and unchanged when it
// fits, is no event, or has attributes that leave too little room for the body.
std::vector<std::string> chunk_if_oversized(std::string_view event, std::size_t max_bytes);

}  // namespace kiv::protocol
