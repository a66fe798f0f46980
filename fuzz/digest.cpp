// What another node sends for a digest, and what an adapter's extractor prints. The first byte
// picks which. A snapshot that is read writes a text that reads back as the same snapshot, and its
// rendering puts no control character on the terminal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/text/split.h"
#include "check.h"
#include "service/digest/model.h"
#include "service/digest/projection.h"
#include "service/digest/render.h"

using namespace kiv;

namespace {

// Line feeds end the lines; nothing else below U+0020, DEL or the C1 controls gets through.
void check_shown(std::string_view shown) {
  FUZZ_CHECK(shown.empty() || shown.back() == '\n');
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    FUZZ_CHECK(byte >= 0x20 || byte == '\n');
    FUZZ_CHECK(byte != 0x7f);
    if (byte == 0xc2 && i + 1 < shown.size()) {
      FUZZ_CHECK(static_cast<unsigned char>(shown[i + 1]) >= 0xa0);
    }
  }
}

void read_snapshot(std::string_view text) {
  const auto snapshot = json::read<digest::SnapshotPayload>(text);
  if (!snapshot) return;
  const std::string written = json::write(*snapshot);
  const auto again = json::read<digest::SnapshotPayload>(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->digest == snapshot->digest && again->version == snapshot->version);
  check_shown(digest::render_digest(snapshot->digest));
}

void project_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string_view line : text::lines(text)) lines.emplace_back(line);
  const auto diagnosed = digest::project_lines_diagnosed(lines, {.window_turns = 4});
  FUZZ_CHECK(diagnosed.diagnostics.parsed + diagnosed.diagnostics.dropped.size() <= lines.size());
  FUZZ_CHECK(diagnosed.digest.turns.size() <= 4);
  check_shown(digest::render_digest(diagnosed.digest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_snapshot(text);
  } else {
    project_lines(text);
  }
  return 0;
}
