// Writes JSON text.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json/codec.h"
#include "base/json/json.h"
#include "base/text/utf8.h"

namespace kiv::json {
namespace {

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Whether any of eight bytes needs an escape. Subtracting borrows from a byte that is too small.
bool any_needs_escape(const char* bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  const std::uint64_t borrows =
      (word - ones * 0x20) | ((word ^ ones * '"') - ones) | ((word ^ ones * '\\') - ones);
  return (borrows & ~word & ones * 0x80) != 0;
}

std::size_t plain_prefix(std::string_view text) {
  std::size_t size = 0;
  while (size + 8 <= text.size() && !any_needs_escape(text.data() + size)) size += 8;
  while (size < text.size() && !needs_escape(text[size])) ++size;
  return size;
}

void append_escape(std::string& out, char byte) {
  switch (byte) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: out += fmt::format("\\u{:04x}", static_cast<int>(byte));
  }
}

void append_quoted(std::string& out, std::string_view string) {
  if (!text::is_valid_utf8(string)) return append_quoted(out, text::utf8_lossy(string));
  out += '"';
  while (true) {
    const std::size_t plain = plain_prefix(string);
    out.append(string, 0, plain);
    if (plain == string.size()) break;
    append_escape(out, string[plain]);
    string.remove_prefix(plain + 1);
  }
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer number) {
  char digits[24];
  out.append(digits, std::to_chars(digits, std::end(digits), number).ptr);
}

// The shortest text that reads back as the same number, and never as an integer.
void append_double(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  const std::string digits = fmt::format("{}", number);
  out += digits;
  if (digits.find_first_of(".e") == std::string::npos) out += ".0";
}

class TextWriter final : public detail::Writer {
 public:
  TextWriter(std::string& out, Layout layout) : out_(out), layout_(layout) {}

  void value(const Value& value) override {
    if (const auto text = value.as_string()) return string(*text);
    if (const Array* items = value.if_array()) {
      begin_array();
      for (const Value& item : *items) this->value(item);
      return end_array();
    }
    if (const Object* members = value.if_object()) {
      begin_object();
      for (const Member& member : *members) {
        name(member.name);
        this->value(member.value);
      }
      return end_object();
    }
    scalar(value);
  }

  void string(std::string_view text) override {
    separate();
    append_quoted(out_, text);
  }

  void plain_string(std::string text) override {
    separate();
    // Such strings are long: leave room for the members after it, so that it is not moved again.
    if (out_.capacity() < out_.size() + text.size()) out_.reserve(out_.size() + text.size() + 256);
    out_.append(1, '"').append(text).append(1, '"');
  }

  void name(std::string_view name) override {
    string(name);
    out_ += layout_ == Layout::pretty ? ": " : ":";
    place_ = Place::alone;
  }

  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  void begin_object() override { open('{'); }
  void end_object() override { close('}'); }

 private:
  // Where the next thing stands: at the top or after a name, first in its brackets, or later.
  enum class Place { alone, first, later };

  void scalar(const Value& value) {
    separate();
    if (const auto natural = value.as_u64()) return append_integer(out_, *natural);
    if (const auto negative = value.as_i64()) return append_integer(out_, *negative);
    if (const auto number = value.as_double()) return append_double(out_, *number);
    out_ += value.is_null() ? "null" : value.as_bool() == true ? "true" : "false";
  }

  void separate() {
    if (place_ == Place::later) out_ += ',';
    if (place_ != Place::alone) break_line();
    place_ = Place::later;
  }

  void open(char bracket) {
    separate();
    out_ += bracket;
    ++depth_;
    place_ = Place::first;
  }

  void close(char bracket) {
    --depth_;
    if (place_ == Place::later) break_line();
    out_ += bracket;
    place_ = Place::later;
  }

  void break_line() {
    if (layout_ == Layout::pretty) out_.append(1, '\n').append(2 * depth_, ' ');
  }

  std::string& out_;
  Layout layout_;
  Place place_ = Place::alone;
  std::size_t depth_ = 0;
};

}  // namespace

void detail::write(const Codec& codec, const void* object, Layout layout, std::string& out) {
  TextWriter writer(out, layout);
  codec.write(object, writer);
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace kiv::json
