// Turns text into a tree. The grammar, escapes and UTF-8 are checked by Boost.JSON.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "base/json/position.h"
#include "base/json/tree.h"

namespace kiv::json::detail {
namespace {

namespace bj = boost::json;

// Boost.JSON's default is 32. The bound also keeps recursive walks over the tree, such as the one
// in position.cpp, from running out of stack.
constexpr std::size_t max_depth = 127;

// Receives the parser's events and passes them on to a `TreeBuilder`. `basic_parser` finds the
// constants and functions by name, so all must be present; returning false stops the parse with
// the code that was set.
class Handler {
 public:
  static constexpr std::size_t max_object_size = SIZE_MAX;
  static constexpr std::size_t max_array_size = SIZE_MAX;
  static constexpr std::size_t max_key_size = SIZE_MAX;
  static constexpr std::size_t max_string_size = SIZE_MAX;

  using Code = bj::error_code;
  using Piece = bj::string_view;

  bool on_document_begin(Code&) { return true; }
  bool on_document_end(Code&) { return true; }
  // The parser needs these two to compile, but comments are off in its default options and so are
  // syntax errors.
  bool on_comment_part(Piece, Code&) { return true; }
  bool on_comment(Piece, Code&) { return true; }

  bool on_array_begin(Code&) { return tell(&TreeBuilder::begin_array); }
  bool on_array_end(std::size_t, Code&) { return tell(&TreeBuilder::end_array); }
  bool on_object_begin(Code&) { return tell(&TreeBuilder::begin_object); }
  bool on_object_end(std::size_t, Code&) { return tell(&TreeBuilder::end_object); }

  bool on_key_part(Piece piece, std::size_t, Code&) { return collect(piece); }
  bool on_string_part(Piece piece, std::size_t, Code&) { return collect(piece); }
  bool on_number_part(Piece piece, Code&) { return collect(piece); }

  bool on_key(Piece last, std::size_t, Code&) {
    // The view may point into `pieces_`, so the name is handed over before that is cleared.
    tree_.name(whole_view(last));
    pieces_.clear();
    return true;
  }

  // The string is built before `add` clears the buffer its view may point into.
  bool on_string(Piece last, std::size_t, Code&) { return add(std::string(whole_view(last))); }
  bool on_int64(std::int64_t number, Piece, Code&) { return add(number); }
  bool on_uint64(std::uint64_t number, Piece, Code&) { return add(number); }
  bool on_bool(bool flag, Code&) { return add(flag); }
  bool on_null(Code&) { return add(nullptr); }

  // The library's own conversion can be off in the last digit.
  bool on_double(double rough, Piece last, Code& code) {
    if (std::isinf(rough)) {
      code = bj::error::exponent_overflow;
      return false;
    }
    const std::string_view digits = whole_view(last);
    // `from_chars` leaves its target alone when the result is out of range, so the library's
    // number remains in that case.
    double number = rough;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return add(number);
  }

  Value take() { return tree_.take(); }

 private:
  bool tell(void (TreeBuilder::*event)()) {
    (tree_.*event)();
    return true;
  }

  bool collect(Piece piece) {
    pieces_.append(piece.data(), piece.size());
    return true;
  }

  // What came in pieces, with the last one; valid until the next piece. Most come whole, and are
  // not copied.
  std::string_view whole_view(Piece last) {
    if (pieces_.empty()) return {last.data(), last.size()};
    collect(last);
    return pieces_;
  }

  bool add(Value value) {
    // Integers do not use their text, yet may have left pieces behind; without this they would run
    // into the next token.
    pieces_.clear();
    tree_.add(std::move(value));
    return true;
  }

  TreeBuilder tree_;
  // The earlier parts of the current token, empty between tokens.
  std::string pieces_;
};

std::string_view describe(const bj::error_code& code) {
  if (code == bj::error::incomplete) return "EOF while parsing a value";
  if (code == bj::error::extra_data) return "trailing characters";
  if (code == bj::error::too_deep) return "recursion limit exceeded";
  if (code == bj::error::exponent_overflow) return "number out of range";
  if (code == bj::error::syntax) return "syntax error";
  return "invalid escape";
}

}  // namespace

Result<Value> parse_tree(std::string_view text) {
  bj::parse_options options;
  options.max_depth = max_depth;
  bj::basic_parser<Handler> parser(options);
  bj::error_code code;
  // False says that no more text will follow, so an unfinished value is an error. An empty view
  // may hold a null pointer, hence the literal.
  const std::size_t read =
      parser.write_some(false, text.empty() ? "" : text.data(), text.size(), code);
  if (!code && read < text.size()) code = bj::error::extra_data;
  if (code) return fail(error_at(describe(code), text, read + 1));
  return parser.handler().take();
}

}  // namespace kiv::json::detail
