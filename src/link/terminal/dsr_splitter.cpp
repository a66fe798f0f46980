#include "link/terminal/dsr_splitter.h"

#include <string>

namespace kiv::terminal {
namespace {

constexpr std::string_view query = "\x1b[6n";

std::size_t unfinished_query_length(std::string_view bytes) {
  std::size_t length = query.size() - 1;
  while (!bytes.ends_with(query.substr(0, length))) --length;
  return length;
}

}  // namespace

void DsrSplitter::feed(std::string_view chunk) {
  std::string rejoined;
  if (matched_ > 0) chunk = rejoined.append(query, 0, matched_).append(chunk);

  for (auto at = chunk.find(query); at != std::string_view::npos; at = chunk.find(query)) {
    forward(chunk.substr(0, at));
    on_query_();
    chunk.remove_prefix(at + query.size());
  }
  matched_ = unfinished_query_length(chunk);
  forward(chunk.substr(0, chunk.size() - matched_));
}

void DsrSplitter::finish() { forward(query.substr(0, std::exchange(matched_, 0))); }

void DsrSplitter::forward(std::string_view bytes) const {
  if (!bytes.empty()) on_output_(bytes);
}

}  // namespace kiv::terminal
