// The framing of every stream between nodes: one record to a line, as compact JSON.
//
// What holds for all the families of records in this folder:
// - A node picks a stream's server by the members of its first line, so those must stay. Where
//   `kind` is a plain member and no variant's tag, it serves only for that and is not checked here.
// - The names in a request are unchecked text, so that a bad one can be answered and is not just
//   dropped. A server parses them before it uses them.
// - An outcome is text too, with the known ones as constants: a newer peer may send others.
// - A `…_node_claimed` member is never filled in and never believed. A request comes from the
//   authenticated peer of its stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace kiv::peer {

// The longest line that a peer may send, not counting its line feed.
inline constexpr std::size_t max_line_bytes = std::size_t{16} << 20;

// The most bytes, before base64, in one chunk of a bundle, a release or a web body.
inline constexpr std::size_t max_chunk_bytes = 65'536;

// To write one kind of a family, name the family:
//   encode_line<AttachRecord>(AttachRecord::Resize{.rows = 24, .cols = 80})
template <class Record>
std::string encode_line(const Record& record) {
  std::string line = json::write(record);
  line += '\n';
  return line;
}

// Cuts a stream into lines, in time linear in its length however it arrives. A line longer than
// max_line_bytes is skipped without being held, and the lines after it are read as usual.
class LineSplitter {
 public:
  // Takes the next line off the front of `chunk`. It comes without its line feed, and is valid
  // until the next call. None once the chunk is used up: an unfinished line waits for the next.
  std::optional<std::string_view> next(std::string_view& chunk);
  // Whether the chunks so far end in an unfinished line.
  bool mid_line() const { return too_long_ || !unfinished_.empty(); }

 private:
  void hold(std::string_view piece);

  std::string unfinished_;
  bool too_long_ = false;  // Of the unfinished line.
  std::string joined_;     // The last line, when it came in pieces.
};

// Reads one stream as records of one family. A line that does not read is dropped unreported, so a
// newer peer may send kinds that this node does not know. So is a last line without its line feed.
template <class Record>
class NdjsonDecoder {
 public:
  // The records that this chunk completes, in order.
  std::vector<Record> push(std::string_view chunk) {
    std::vector<Record> records;
    while (const auto line = lines_.next(chunk)) {
      if (auto record = json::read<Record>(*line)) records.push_back(*std::move(record));
    }
    return records;
  }
  bool mid_line() const { return lines_.mid_line(); }

 private:
  LineSplitter lines_;
};

}  // namespace kiv::peer
