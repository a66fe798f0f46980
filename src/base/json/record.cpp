/*
 * Reads and writes records through a list of fields, each an offset and a codec, so that one class
 * serves every record type. Reading an object first offers its members to the named fields;
 * flattened fields then take from what is left, and whatever remains is skipped or refused.
 * Writing visits the fields in listed order.
 */
#include "base/json/record.h"

#include <algorithm>

#include "base/json/codec.h"
#include "base/json/json.h"

namespace kiv::json::detail {
namespace {

// A field along with what its default looks like when written.
class BoundField : public FieldSpec {
 public:
  // `fresh_record` is used only during construction, as the default is kept as text. A member that
  // starts as 5 keeps "5": a record holding 5 leaves it out, one holding 6 writes it.
  BoundField(const FieldSpec& spec, const void* fresh_record) : FieldSpec(spec) {
    if (presence != Presence::omittable) return;
    const void* fresh = part_at(fresh_record, offset);
    if (codec->is_empty(fresh) != true) default_text_ = text_of(fresh);
  }

  bool is_flattened() const { return presence == Presence::flattened; }

  // The guards keep a member with an empty name from matching a flattened field or a field without
  // an alias, whose texts are empty.
  bool answers_to(std::string_view given) const {
    return !is_flattened() && (given == name || (!alias.empty() && given == alias));
  }

  void write(const void* record, Writer& out) const {
    const void* member = part_at(record, offset);
    // No name is written: the inner members go straight into the enclosing object.
    if (is_flattened()) return codec->write_members(member, out);
    if (presence == Presence::omittable && holds_default(member)) return;
    out.name(name);
    codec->write(member, out);
  }

  Outcome read(Value& value, void* record) const {
    return codec->read(value, part_at(record, offset));
  }

 private:
  // Comparing the written forms spares every type an operator==.
  bool holds_default(const void* member) const {
    return default_text_ ? text_of(member) == *default_text_ : codec->is_empty(member) == true;
  }

  std::string text_of(const void* member) const {
    std::string text;
    // Qualified, because the member function `write` hides the free one.
    detail::write(*codec, member, Layout::compact, text);
    return text;
  }

  std::optional<std::string> default_text_;  // None when the default is simply empty.
};

class RecordCodec final : public ObjectCodec {
 public:
  explicit RecordCodec(const RecordSpec& spec) : type_(spec.type) {
    for (std::size_t i = 0; i < spec.field_count; ++i) {
      fields_.emplace_back(spec.field(spec.fields, i), spec.fresh);
    }
    // A flattened field has no single place in an array, so one such field rules out reading from
    // arrays.
    flattens_ = object_only_ = std::ranges::any_of(fields_, &BoundField::is_flattened);
  }

  // Adds one rule to a copy and keeps those already set, so the rules can be chained in either
  // order.
  RecordCodec(const RecordCodec& other, RecordRule rule) : RecordCodec(other) {
    (rule == RecordRule::deny_unknown ? deny_unknown_ : object_only_) = true;
  }

  void write_members(const void* record, Writer& out) const override {
    for (const BoundField& field : fields_) field.write(record, out);
  }

  Outcome read(Value& value, void* record) const override {
    if (value.if_array() && !object_only_) return read_in_order(value, record);
    return ObjectCodec::read(value, record);
  }

  // An object without a member that a field requires; what a flattened record takes is not known.
  bool may_read(const Value& value) const override {
    if (value.if_array()) return !object_only_;
    const Object* object = value.if_object();
    if (!object) return false;
    if (flattens_) return true;
    // Only names are checked, so a value that passes may still fail to read: {"id":[]} passes for
    // a required integer `id`.
    return std::ranges::all_of(fields_, [&](const BoundField& field) {
      return field.presence != Presence::required ||
             std::ranges::any_of(
                 *object, [&](const Member& member) { return field.answers_to(member.name); });
    });
  }

  Outcome read_members(Members& members, void* record) const override {
    std::vector<bool> seen(fields_.size());
    // This runs over all members before any flattened field sees them, so a named field gets its
    // member even when listed after a flattened one.
    KIV_TRY(members.offer([&](Member& member) { return read_member(member, seen, record); }));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const BoundField& field = fields_[i];
      if (field.is_flattened()) {
        KIV_TRY(field.codec->read_members(members, part_at(record, field.offset)));
      } else if (field.presence == Presence::required && !seen[i]) {
        return missing_field(members.whole(), field.name);
      }
    }
    // Has to come last, when the flattened fields have claimed theirs.
    if (deny_unknown_) return refuse_unclaimed(members);
    return {};
  }

 private:
  std::string expectation() const override { return "struct " + short_name(*type_); }

  // True claims the member, false leaves it for later takers, and an error ends the read.
  Claim read_member(Member& member, std::vector<bool>& seen, void* record) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!fields_[i].answers_to(member.name)) continue;
      // A name and its alias count as the same field, so giving both is a duplicate, reported
      // under the listed name.
      if (seen[i]) return duplicate_field(member.value, fields_[i].name);
      seen[i] = true;
      KIV_TRY(fields_[i].read(member.value, record));
      return true;
    }
    return false;
  }

  Outcome refuse_unclaimed(Members& members) const {
    // Only unclaimed members are offered, so the first one offered is the error. The names
    // suggested leave out aliases.
    return members.offer([&](const Member& member) -> Claim {
      std::vector<std::string_view> known;
      for (const BoundField& field : fields_) {
        if (!field.is_flattened()) known.push_back(field.name);
      }
      return unknown_name(member.value, "field", member.name, known);
    });
  }

  // Relies on `read` having checked for an array. With fields a and b required and c defaulted,
  // [1] fails, [1,2] leaves c alone, and [1,2,3,4] fails for its length even where unknown members
  // are skipped.
  Outcome read_in_order(Value& array, void* record) const {
    Array& items = *array.if_array();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < items.size()) {
        KIV_TRY(fields_[i].read(items[i], record));
      } else if (fields_[i].presence == Presence::required) {
        return invalid_length(array, fmt::format("{} with {} element{}", expectation(),
                                                 fields_.size(), fields_.size() == 1 ? "" : "s"));
      }
    }
    if (items.size() > fields_.size()) return invalid_length(array, "fewer elements in array");
    return {};
  }

  const std::type_info* type_;
  std::vector<BoundField> fields_;
  bool deny_unknown_ = false;
  bool object_only_ = false;
  // Kept apart from `object_only_`, which a rule can set too: `may_read` must know whether
  // anything is flattened.
  bool flattens_ = false;
};

}  // namespace

const Codec& record_codec(const RecordSpec& spec) { return make_codec<RecordCodec>(spec); }

// The cast is unchecked: `record` must come from `record_codec` or from here. The codec passed in
// stays as it was.
const Codec& with_rule(const Codec& record, RecordRule rule) {
  return make_codec<RecordCodec>(static_cast<const RecordCodec&>(record), rule);
}

}  // namespace kiv::json::detail
