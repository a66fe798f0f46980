/*
 * Decodes, checks, writes and cuts UTF-8. decode_first judges what is well formed, and the
 * checking, counting and replacing functions move on by the size it reports. That size is at least
 * 1, so their loops end on any bytes. decode_last looks for a likely start and lets decode_first
 * confirm it. first_bytes and last_bytes look only at the continuation bits around the cut.
 */
#include "base/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace kiv::text {
namespace {

constexpr std::size_t longest_sequence = 4;

bool is_continuation(char byte) { return (byte & 0xc0) == 0x80; }

// What a first byte announces. The bounds of the second byte shut out overlong forms, surrogates
// and numbers above U+10FFFF.
struct Lead {
  // 0 for a byte that can start no sequence.
  std::size_t size;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
};

Lead lead_of(std::uint8_t byte) {
  // Bytes 80 to bf are continuations, c0 and c1 could only start overlong forms, and f5 and above
  // would pass U+10FFFF.
  if (byte < 0xc2 || byte > 0xf4) return {.size = 0};
  if (byte < 0xe0) return {.size = 2};
  // After e0, a second byte below a0 would give a number under U+0800, which fits in two bytes.
  if (byte == 0xe0) return {.size = 3, .low = 0xa0};
  // After ed, a second byte from a0 up would give a surrogate.
  if (byte == 0xed) return {.size = 3, .high = 0x9f};
  if (byte < 0xf0) return {.size = 3};
  if (byte == 0xf0) return {.size = 4, .low = 0x90};
  if (byte == 0xf4) return {.size = 4, .high = 0x8f};
  return {.size = 4};
}

// The end of the run of ASCII that starts at `at`, found a word at a time.
std::size_t skip_ascii(std::string_view bytes, std::size_t at) {
  for (std::uint64_t word = 0; at + sizeof word <= bytes.size(); at += sizeof word) {
    // memcpy reads the word from any address, aligned or not.
    std::memcpy(&word, bytes.data() + at, sizeof word);
    // A high bit in any of the eight bytes stops the stride, in either byte order; the loop below
    // finds the exact byte.
    if ((word & 0x8080808080808080) != 0) break;
  }
  while (at < bytes.size() && (bytes[at] & 0x80) == 0) ++at;
  return at;
}

}  // namespace

Decoded decode_first(std::string_view text) {
  using enum Decoded::Status;
  const auto first = static_cast<std::uint8_t>(text[0]);
  if (first < 0x80) return {first, 1, valid};

  Lead lead = lead_of(first);
  if (lead.size == 0) return {replacement_character, 1, invalid};
  // The mask keeps the payload of the first byte. For "é", c3 & 1f is 3, and the next byte a9 adds
  // 29 hex: 3 << 6 | 29 is e9.
  char32_t value = first & (0x7f >> lead.size);
  for (std::size_t i = 1; i < lead.size; ++i) {
    if (i == text.size()) return {replacement_character, i, incomplete};
    const auto byte = static_cast<std::uint8_t>(text[i]);
    // The refused byte is not counted in the size, so the next call reads it as a possible start.
    // That makes e0 9f bf three replacements.
    if (byte < lead.low || byte > lead.high) return {replacement_character, i, invalid};
    value = value << 6 | (byte & 0x3f);
    // The narrower bounds apply to the second byte alone; the later ones may be anything from 80
    // to bf.
    lead = {.size = lead.size};
  }
  return {value, lead.size, valid};
}

Decoded decode_last(std::string_view text) {
  std::size_t size = 1;
  while (size < longest_sequence && size < text.size() &&
         is_continuation(text[text.size() - size])) {
    ++size;
  }
  const Decoded last = decode_first(text.substr(text.size() - size));
  // The sequence must end exactly where the text does. In "a\x80" the step back reaches "a", which
  // takes one byte of the two, so the stray last byte counts alone.
  return last.size == size ? last : Decoded{replacement_character, 1, Decoded::Status::invalid};
}

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
    return;
  }
  // Replaced before the length is chosen, so that U+FFFD gets its own three bytes.
  if (scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) scalar = replacement_character;
  const int continuations = scalar < 0x800 ? 1 : scalar < 0x10000 ? 2 : 3;
  // The shift sets as many leading bits as the sequence has bytes: ff80 >> 1 ends in c0, and for
  // "é" e9 >> 6 adds 3, which gives c3.
  out += static_cast<char>(0xff80 >> continuations | scalar >> 6 * continuations);
  for (int i = continuations - 1; i >= 0; --i) {
    out += static_cast<char>(0x80 | (scalar >> 6 * i & 0x3f));
  }
}

std::string to_utf8(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t at = skip_ascii(bytes, 0);
  while (at < bytes.size()) {
    const Decoded next = decode_first(bytes.substr(at));
    if (next.status != Decoded::Status::valid) break;
    at = skip_ascii(bytes, at + next.size);
  }
  return at;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (true) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out += bytes.substr(0, valid);
    bytes.remove_prefix(valid);
    if (bytes.empty()) return out;
    append_utf8(out, replacement_character);
    // The bytes now start with an ill-formed or unfinished sequence, so this size is what one
    // U+FFFD stands for.
    bytes.remove_prefix(decode_first(bytes).size);
  }
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (; !text.empty(); ++count) text.remove_prefix(decode_first(text).size);
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (; count > 0 && end < text.size(); --count) end += decode_first(text.substr(end)).size;
  return text.substr(0, end);
}

std::string_view last_scalars(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  for (; count > 0 && start > 0; --count) start -= decode_last(text.substr(0, start)).size;
  return text.substr(start);
}

std::string_view first_bytes(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text;
  // text[size] is the first byte left out; while it is a continuation, the cut lies inside a
  // sequence and moves left. Three steps reach the start of the longest one, and the limit keeps a
  // run of stray continuations from being dropped whole.
  for (std::size_t i = 1; i < longest_sequence && size > 0 && is_continuation(text[size]); ++i) {
    --size;
  }
  return text.substr(0, size);
}

std::string_view last_bytes(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text;
  text.remove_prefix(text.size() - size);
  // A tail that is only the end of one sequence shrinks to nothing.
  for (std::size_t i = 1; i < longest_sequence && !text.empty() && is_continuation(text[0]); ++i) {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace kiv::text
