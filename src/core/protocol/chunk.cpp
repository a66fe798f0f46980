#include "core/protocol/chunk.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/protocol/event.h"

namespace kiv::protocol {
namespace {

// What a line needs besides its slice and attributes, with room for a `seq` of up to 9999/9999.
constexpr std::size_t usual_overhead = 55;
constexpr std::size_t usual_max_parts = 9999;
constexpr std::size_t min_slice_budget = 32;

// It only has to differ between events whose parts one reader could see together.
std::uint32_t mint_chunk_id() {
  const std::chrono::nanoseconds now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<std::uint32_t>(now.count()) * 0x7f4a7c15U;
}

// No slices when the first line would have too little room for one.
text::Pieces slice(std::string_view body, std::size_t attribute_bytes, std::size_t max_bytes,
                   std::size_t overhead) {
  const std::size_t first_overhead = overhead + 1 + attribute_bytes;
  if (max_bytes < first_overhead + min_slice_budget) return {};

  text::Pieces slices;
  while (!body.empty()) {
    const std::size_t budget = max_bytes - (slices.empty() ? first_overhead : overhead);
    slices.push_back(text::first_bytes(body, budget));
    body.remove_prefix(slices.back().size());
  }
  return slices;
}

// Each further digit of the count takes two more bytes of every line.
text::Pieces slice_to_fit(std::string_view body, std::size_t attribute_bytes,
                          std::size_t max_bytes) {
  std::size_t max_parts = usual_max_parts;
  for (std::size_t overhead = usual_overhead;; overhead += 2) {
    text::Pieces slices = slice(body, attribute_bytes, max_bytes, overhead);
    if (slices.size() <= max_parts) return slices;
    max_parts = max_parts * 10 + 9;
  }
}

std::vector<std::string> part_lines(std::string_view attributes, const text::Pieces& slices) {
  const std::uint32_t id = mint_chunk_id();
  std::vector<std::string> lines;
  lines.reserve(slices.size());
  for (const std::string_view piece : slices) {
    lines.push_back(fmt::format(R"(<EVENT-PART seq="{}/{}" id="{:08x}"{}{}>{}</EVENT-PART>)",
                                lines.size() + 1, slices.size(), id, attributes.empty() ? "" : " ",
                                attributes, piece));
    attributes = {};
  }
  return lines;
}

}  // namespace

std::vector<std::string> chunk_if_oversized(std::string_view event, std::size_t max_bytes) {
  const auto raw = event.size() > max_bytes ? split_event(event) : std::nullopt;
  if (raw && (raw->header.empty() || raw->header.starts_with(' '))) {
    const std::string_view attributes = text::trim(raw->header);
    const text::Pieces slices = slice_to_fit(raw->body, attributes.size(), max_bytes);
    if (!slices.empty()) return part_lines(attributes, slices);
  }
  return {std::string(event)};
}

}  // namespace kiv::protocol
