#include "core/peer/ndjson.h"

namespace kiv::peer {

std::optional<std::string_view> LineSplitter::next(std::string_view& chunk) {
  // Swapped out, since clearing would keep a long line's memory for the life of the stream.
  std::string().swap(joined_);

  for (std::size_t end = chunk.find('\n'); end != chunk.npos; end = chunk.find('\n')) {
    const std::string_view last_piece = chunk.substr(0, end);
    chunk.remove_prefix(end + 1);
    if (unfinished_.empty() && !too_long_ && end <= max_line_bytes) return last_piece;

    hold(last_piece);
    joined_.swap(unfinished_);
    if (!std::exchange(too_long_, false)) return joined_;
  }
  hold(std::exchange(chunk, {}));
  return std::nullopt;
}

void LineSplitter::hold(std::string_view piece) {
  too_long_ = too_long_ || unfinished_.size() + piece.size() > max_line_bytes;
  if (too_long_) {
    std::string().swap(unfinished_);
  } else {
    unfinished_ += piece;
  }
}

}  // namespace kiv::peer
