// Logs of one record to a line, which a killed writer may have left with its last line torn.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/text/split.h"

namespace kiv::mail {

// The lines byte for byte, each without its line feed. A torn last line is one of them.
text::Pieces raw_lines(std::string_view content);

// Appends whole lines in one write, first ending a torn line so that they do not join it.
Result<> append_lines(const Path& file, std::string_view lines);
// The same through a file opened for appending.
Result<> append_lines(os::FdRef file, std::string_view lines);
// The same for a file that is known to end with a whole line, which need not be looked at first.
Result<> append_after_whole_line(const Path& file, std::string_view lines);

// Drops all but the newest lines. The caller keeps appenders out meanwhile.
Result<> keep_newest_lines(const Path& file, std::size_t count);

// The lines that read as a record; none when the file cannot be read.
template <class Record>
std::vector<Record> read_json_lines(const Path& file) {
  const std::string content = os::read_file(file).value_or("");
  std::vector<Record> records;
  for (const std::string_view line : raw_lines(content)) {
    if (auto record = json::read<Record>(line)) records.push_back(*std::move(record));
  }
  return records;
}

}  // namespace kiv::mail
