// Answers for files: the one form of Range that is honoured, and served entries by their kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "service/web/answers.h"
#include "service/web/registry.h"

namespace kiv::web {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // Inclusive.
};
struct WholeFile {};
struct Unsatisfiable {};
using RangeOutcome = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// A single "bytes=" range; anything malformed, and any list, is the whole file.
RangeOutcome apply_range(std::uint64_t length, const std::optional<std::string>& range);

struct FilePlan {
  std::uint16_t status = 200;  // 200, 206 or 416.
  std::string content_type;
  std::uint64_t length = 0;  // Of the body.
  std::uint64_t start = 0;
  std::optional<std::string> content_range;

  http::Headers headers() const;
};

FilePlan plan_file(std::uint64_t length, std::string content_type,
                   const std::optional<std::string>& range);

// Finishes a routing result. A file is streamed in pieces, so that its size never becomes the
// daemon's memory.
http::Response materialize(Resolved resolved, bool head, const std::optional<std::string>& range);

// `rest` is the raw remainder after the entry's segment; `path` and `query` those of the request.
Resolved serve_entry(const Home& home, const ServedEntry& entry, std::string_view rest,
                     std::string_view path, const std::optional<std::string>& query, bool head);

}  // namespace kiv::web
