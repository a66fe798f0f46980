/*
 * Escapes and unescapes event text from two tables that differ only in how a line feed is spelled.
 * The loops share copy_until, which moves a plain stretch in one piece and stops at a byte that
 * needs a decision. as_unescaped gives the result of a round trip without building the escaped
 * text.
 */
#include "core/protocol/event_escape.h"

#include <algorithm>
#include <array>

namespace kiv::protocol {
namespace {

struct Entity {
  char character;
  std::string_view spelling;
};

using Entities = std::array<Entity, 5>;

constexpr Entities entities_with(std::string_view line_break) {
  return {{{'\n', line_break}, {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}}};
}

// The size of "&quot;". It only sizes the reservation in escape.
constexpr std::size_t longest_spelling = 6;
constexpr Entities in_attribute = entities_with("&#10;");
constexpr Entities in_body = entities_with("<br>");

// Moves what stands before the first special byte from `text` to `out`. False if there is none.
bool copy_until(std::string_view& text, std::string& out, auto is_special) {
  // When this returns true, text[0] is the special byte, which the callers rely on.
  const std::size_t plain = std::find_if(text.begin(), text.end(), is_special) - text.begin();
  out += text.substr(0, plain);
  text.remove_prefix(plain);
  return !text.empty();
}

std::string escape(std::string_view text, const Entities& entities) {
  const auto is_special = [](char c) {
    return c == '\r' || c == '\n' || c == '&' || c == '<' || c == '>' || c == '"';
  };
  std::string out;
  out.reserve(text.size() + std::ranges::count_if(text, is_special) * longest_spelling);
  while (copy_until(text, out, is_special)) {
    // A carriage return has no entry and is looked up as a line feed. Every other special
    // character must be in the table, since the result of the find is used unchecked.
    const char character = text[0] == '\r' ? '\n' : text[0];
    out += std::ranges::find(entities, character, &Entity::character)->spelling;
    // "\r\n" is one line ending, while "\r\r" is two.
    text.remove_prefix(text.starts_with("\r\n") ? 2 : 1);
  }
  return out;
}

// What the text starts with: an entity, or else a character that stands for itself.
Entity first_entity(std::string_view text, const Entities& entities) {
  for (const Entity& entity : entities) {
    if (text.starts_with(entity.spelling)) return entity;
  }
  // An unknown entity loses only its first byte here, so "&#10;" in a body comes through
  // unchanged.
  return {text[0], text.substr(0, 1)};
}

std::string unescape(std::string_view text, const Entities& entities) {
  std::string out;
  out.reserve(text.size());
  // Every spelling starts with one of these two. Output is not read again, so "&amp;lt;" becomes
  // "&lt;" and no bracket.
  while (copy_until(text, out, [](char c) { return c == '&' || c == '<'; })) {
    const Entity entity = first_entity(text, entities);
    out += entity.character;
    text.remove_prefix(entity.spelling.size());
  }
  return out;
}

}  // namespace

std::string event_attr_escape(std::string_view text) { return escape(text, in_attribute); }
std::string event_attr_unescape(std::string_view text) { return unescape(text, in_attribute); }

std::string event_body_escape(std::string_view text) { return escape(text, in_body); }
std::string event_body_unescape(std::string_view text) { return unescape(text, in_body); }

std::string as_unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (copy_until(text, out, [](char c) { return c == '\r'; })) {
    out += '\n';
    text.remove_prefix(text.starts_with("\r\n") ? 2 : 1);
  }
  return out;
}

}  // namespace kiv::protocol
