#include "base/json/position.h"

#include <algorithm>

namespace kiv::json::detail {
namespace {

// Steps through a text that is known to be valid JSON.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Passes the text of `value`, unless `part` ends first. Gives whether it did.
  bool pass_until(const Value& value, const Value& part) {
    const char token = pass_token();
    if (token == '[' || token == '{') {
      // What has been read may have been moved out of the tree, so the text decides where it ends.
      for (const Value& item : value.items()) {
        if (pass_until(item, part)) return true;
      }
      for (const Member& member : value.members()) {
        pass_token();
        if (pass_until(member.value, part)) return true;
      }
      pass_closing_bracket();
    }
    return &value == &part;
  }

  std::size_t passed() const { return std::min(next_, text_.size()); }

 private:
  // Gives the token's first character, or 0 at the end.
  char pass_token() {
    next_ = text_.find_first_not_of(" \t\r\n,:", next_);
    if (next_ >= text_.size()) return 0;
    const char first = text_[next_++];
    if (first == '"') {
      while (next_ < text_.size() && text_[next_] != '"') next_ += text_[next_] == '\\' ? 2 : 1;
      ++next_;
    } else if (!std::string_view("[]{}").contains(first)) {
      next_ = text_.find_first_of(" \t\r\n,]}", next_);
    }
    return first;
  }

  void pass_closing_bracket() {
    for (int depth = 1; depth > 0;) {
      const char token = pass_token();
      if (token == '[' || token == '{') ++depth;
      if (token == ']' || token == '}' || token == 0) --depth;
    }
  }

  std::string_view text_;
  std::size_t next_ = 0;
};

}  // namespace

Error error_at(std::string_view what, std::string_view text, std::size_t read) {
  const std::string_view before = text.substr(0, read);
  const auto line = 1 + std::ranges::count(before, '\n');
  const std::size_t column = before.size() - (before.rfind('\n') + 1);
  return {ErrorKind::invalid_data, fmt::format("{} at line {} column {}", what, line, column)};
}

std::size_t end_of(const Value& part, const Value& tree, std::string_view text) {
  Cursor cursor(text);
  cursor.pass_until(tree, part);
  return cursor.passed();
}

}  // namespace kiv::json::detail
