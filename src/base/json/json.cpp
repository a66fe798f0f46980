/*
 * Ties the parser, the codecs and the error positions together. Text becomes a tree, and a codec
 * fills the caller's object from that tree; writing to a value runs the other way through a
 * `TreeBuilder`. The tree stays unmerged while positions may still be needed, because these are
 * found by walking text and tree in step.
 */
#include "base/json/json.h"

#include <string>

#include "base/json/codec.h"
#include "base/json/position.h"
#include "base/json/tree.h"

namespace kiv::json {

Result<Value> parse(std::string_view text) {
  Value value = KIV_TRY(detail::parse_tree(text));
  detail::merge_repeats(value);
  return value;
}

Result<> detail::read(const Codec& codec, std::string_view text, Repeats repeats, void* object) {
  // Merging drops members, so the tree no longer matches the text, and errors on this path carry
  // no position.
  if (repeats == Repeats::last_wins) {
    Value value = KIV_TRY(parse(text));
    return from_value(codec, value, object);
  }
  Value tree = KIV_TRY(parse_tree(text));
  if (repeats == Repeats::refuse_anywhere) {
    if (const Member* repeat = first_repeat(tree)) {
      const std::string what = "duplicate field `" + repeat->name + "`";
      return fail(error_at(what, text, end_of(repeat->value, tree, text)));
    }
  }
  // `tree` must outlive the outcome: the error's `at` points into it, and `end_of` finds the part
  // by address.
  const Outcome outcome = codec.read(tree, object);
  if (outcome) return {};
  return fail(error_at(outcome.error().text, text, end_of(*outcome.error().at, tree, text)));
}

Result<> detail::from_value(const Codec& codec, Value& value, void* object) {
  Outcome outcome = codec.read(value, object);
  if (outcome) return {};
  return fail(Error{ErrorKind::invalid_data, std::move(outcome.error().text)});
}

Value detail::to_value(const Codec& codec, const void* object) {
  TreeBuilder tree;
  codec.write(object, tree);
  return tree.take();
}

}  // namespace kiv::json
