/*
 * Checks text against the rule for each kind of name and wraps what passes in that type. Perch and
 * subnet names share one test for a single path segment, while endpoint ids and node ids allow
 * character sets too narrow to hold a slash or a dot. SessionKey::of rewrites its input instead of
 * refusing it, and SessionKey::parse is defined by it. The shape_of overloads send JSON strings
 * through the same parse functions, so a stored name obeys the same rule as a typed one.
 */
#include "core/protocol/ids.h"

#include <stdexcept>

#include "base/json/form.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kiv::protocol {
namespace {

using enum ErrorKind;

constexpr std::size_t node_id_length = 64;

// The ranges are whole Unicode blocks, so accented letters and full-width Latin ones, such as
// U+FF21, fall outside them.
bool is_id_character(char32_t c) {
  const bool kana = c >= 0x3040 && c <= 0x30ff;
  const bool kanji = c >= 0x4e00 && c <= 0x9fff;
  return text::is_ascii_alnum(c) || c == '-' || c == '_' || kana || kanji;
}

bool names_no_entry(std::string_view text) { return text.empty() || text == "." || text == ".."; }

Result<> validate_component(std::string_view what, std::string_view text) {
  // NUL is valid UTF-8 and needs its own test: a C path call would stop at it and take "..\0" for
  // "..".
  if (names_no_entry(text) || text.contains('/') || text.contains('\0') ||
      !text::is_valid_utf8(text)) {
    return fail(invalid_input, "{} must be a single path segment: {}", what, text::quote(text));
  }
  return {};
}

template <class Checked>
const json::Form<Checked>& form_of() {
  // Each name type gets its own static form, built on first use, so the returned reference stays
  // valid after the call.
  static const json::Via<Checked, std::string> form{
      [](const Checked& name) { return name.str(); },
      // A form's reader is handed the value to keep; a name checks it and keeps a copy.
      // NOLINTNEXTLINE(performance-unnecessary-value-param)
      [](std::string text) { return Checked::parse(text); }};
  return form;
}

}  // namespace

const std::string& Name::component() const {
  if (empty()) throw std::logic_error("an empty name was used in a path");
  return text_;
}

Result<PerchName> PerchName::parse(std::string_view text) {
  KIV_TRY(validate_component("endpoint name", text));
  return make<PerchName>(text);
}

Result<> validate_sender_label(std::string_view text) {
  constexpr std::size_t max_label_bytes = 255;
  if (text.empty()) return fail(invalid_input, "sender label must not be empty");
  if (!text::is_valid_utf8(text)) return fail(invalid_input, "sender label is not UTF-8");
  if (text.size() > max_label_bytes) {
    return fail(invalid_input, "sender label too long ({} bytes; max {})", text.size(),
                max_label_bytes);
  }
  // Positions count characters from zero, not bytes, so a newline after "é" is reported at
  // position 1.
  for (std::size_t position = 0; const char32_t c : text::Scalars(text)) {
    if (text::is_control(c)) {
      return fail(invalid_input, "sender label has a control character {} at position {}",
                  text::quote_char(c), position);
    }
    ++position;
  }
  return {};
}

Result<> validate_endpoint_id(std::string_view text) {
  if (text.empty()) return fail(invalid_input, "endpoint id must not be empty");
  // Length is tested before the characters, so 65 exclamation marks are reported as too long. It
  // counts characters, so 64 kanji pass although they take 192 bytes.
  if (const std::size_t length = text::count_scalars(text); length > max_id_length) {
    return fail(invalid_input, "endpoint id too long ({} chars; max {})", length, max_id_length);
  }
  for (std::size_t position = 0; const char32_t c : text::Scalars(text)) {
    if (!is_id_character(c)) {
      return fail(invalid_input,
                  "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 "
                  "- _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
                  text::quote_char(c), position);
    }
    ++position;
  }
  return {};
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  KIV_TRY(validate_endpoint_id(text));
  return make<EndpointId>(text);
}

Result<SubnetName> SubnetName::parse(std::string_view text) {
  // Tested ahead of the segment rule, so "a:/" is reported for its colon and not for its slash.
  if (text.contains(':')) {
    return fail(invalid_input, "subnet name may not contain ':' (reserved): {}", text);
  }
  KIV_TRY(validate_component("subnet name", text));
  return make<SubnetName>(text);
}

SessionKey SessionKey::of(std::string_view session_id) {
  std::string key = text::utf8_lossy(session_id);
  for (char& c : key) {
    // Replacing single bytes cannot damage a longer character, since every byte of a multi-byte
    // UTF-8 sequence is 0x80 or above. Different ids can give the same key: "a/b" and "a:b" both
    // become "a_b".
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  }
  return make<SessionKey>(names_no_entry(key) ? "_" + key : key);
}

Result<SessionKey> SessionKey::parse(std::string_view text) {
  SessionKey key = of(text);
  // A key made by `of` passes here, as it no longer holds a replaced character and is not "", "."
  // or "..". Stored keys can therefore be read back.
  if (key != text) return fail(invalid_input, "not a session key: {}", text::quote(text));
  return key;
}

Result<NodeId> NodeId::parse(std::string_view text) {
  if (text.size() != node_id_length || !text::all_bytes(text, text::is_hex_digit)) {
    return fail(invalid_input, "node id must be {} hexadecimal digits: {}", node_id_length,
                text::quote(text));
  }
  // Names compare and hash by their bytes, so two spellings of one id would otherwise count as two
  // nodes.
  return make<NodeId>(text::ascii_lower(text));
}

const json::Form<PerchName>& shape_of(json::For<PerchName>) { return form_of<PerchName>(); }
const json::Form<EndpointId>& shape_of(json::For<EndpointId>) { return form_of<EndpointId>(); }
const json::Form<SubnetName>& shape_of(json::For<SubnetName>) { return form_of<SubnetName>(); }
const json::Form<SessionKey>& shape_of(json::For<SessionKey>) { return form_of<SessionKey>(); }
const json::Form<NodeId>& shape_of(json::For<NodeId>) { return form_of<NodeId>(); }

}  // namespace kiv::protocol
