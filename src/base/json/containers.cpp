// The codecs of types that hold other types: optionals, lists, maps, tuples and Via.
#include <functional>

#include "base/json/codec.h"
#include "base/json/json.h"

namespace kiv::json::detail {
namespace {

template <class Visit>
void for_each(const ContainerAccess& access, const void* container, Visit visit) {
  struct Adapter final : Visitor {
    explicit Adapter(Visit& function) : function(function) {}
    void visit(const void* key, const void* element) override { function(key, element); }
    Visit& function;
  } adapter(visit);
  access.each(container, adapter);
}

class OptionalCodec final : public Codec {
 public:
  OptionalCodec(const OptionalAccess& access, std::function<const Codec&()> content)
      : access_(access), content_(std::move(content)) {}

  void write(const void* object, Writer& out) const override {
    if (const void* content = access_.get(object)) return content_().write(content, out);
    out.value(nullptr);
  }

  Outcome read(Value& value, void* object) const override {
    if (!value.is_null()) return content_().read(value, access_.emplace(object));
    access_.reset(object);
    return {};
  }

  std::optional<bool> is_empty(const void* object) const override { return !access_.get(object); }

 private:
  OptionalAccess access_;
  std::function<const Codec&()> content_;
};

class ListCodec final : public Codec {
 public:
  explicit ListCodec(const ContainerAccess& access) : access_(access) {}

  void write(const void* list, Writer& out) const override {
    const Codec& codec = access_.element->codec();
    out.begin_array();
    for_each(access_, list, [&](const void*, const void* element) { codec.write(element, out); });
    out.end_array();
  }

  Outcome read(Value& value, void* list) const override {
    Array* items = value.if_array();
    if (!items) return invalid_type(value, "a sequence");
    const Codec& codec = access_.element->codec();
    const Scratch element = create(*access_.element);
    access_.clear(list);
    for (Value& item : *items) {
      KIV_TRY(codec.read(item, element.get()));
      access_.add(list, nullptr, element.get());
    }
    return {};
  }

  std::optional<bool> is_empty(const void* list) const override { return access_.empty(list); }

 private:
  ContainerAccess access_;
};

class MapCodec final : public ObjectCodec {
 public:
  explicit MapCodec(const ContainerAccess& access) : access_(access) {}

  void write_members(const void* map, Writer& out) const override {
    const Codec& codec = access_.element->codec();
    for_each(access_, map, [&](const void* key, const void* element) {
      Value name = to_value(access_.key->codec(), key);
      out.name(name.if_string() ? std::move(*name.if_string()) : json::write(name));
      codec.write(element, out);
    });
  }

  Outcome read_members(Members& members, void* map) const override {
    const Codec& codec = access_.element->codec();
    const Scratch key = create(*access_.key);
    const Scratch element = create(*access_.element);
    access_.clear(map);
    return members.offer([&](Member& member) -> Claim {
      KIV_TRY(read_key(member, key.get()));
      KIV_TRY(codec.read(member.value, element.get()));
      access_.add(map, key.get(), element.get());
      return true;
    });
  }

  std::optional<bool> is_empty(const void* map) const override { return access_.empty(map); }

 private:
  std::string expectation() const override { return "a map"; }

  // A name that is refused as a string may spell an integer.
  Outcome read_key(const Member& member, void* key) const {
    const Codec& codec = access_.key->codec();
    Value name = member.name;
    const Outcome as_text = codec.read(name, key);
    if (as_text) return {};
    auto number = parse(member.name);
    if (number && number->as_double() && codec.read(*number, key)) return {};
    return fault(member.value, as_text.error().text);
  }

  ContainerAccess access_;
};

class TupleCodec final : public Codec {
 public:
  explicit TupleCodec(std::initializer_list<TupleElement> elements) : elements_(elements) {}

  void write(const void* tuple, Writer& out) const override {
    out.begin_array();
    for (const auto& [codec, offset] : elements_) codec().write(part_at(tuple, offset), out);
    out.end_array();
  }

  Outcome read(Value& value, void* tuple) const override {
    Array* items = value.if_array();
    if (!items) return invalid_type(value, expectation());
    if (items->size() != elements_.size()) return invalid_length(value, expectation());
    for (std::size_t i = 0; i < elements_.size(); ++i) {
      KIV_TRY(elements_[i].codec().read((*items)[i], part_at(tuple, elements_[i].offset)));
    }
    return {};
  }

 private:
  std::string expectation() const { return fmt::format("an array of length {}", elements_.size()); }

  std::vector<TupleElement> elements_;
};

class ViaCodec final : public Codec {
 public:
  explicit ViaCodec(const Conversion& conversion) : via_(conversion) {}

  void write(const void* object, Writer& out) const override {
    via_.wire->codec().write(wire_of(object).get(), out);
  }

  void write_members(const void* object, Writer& out) const override {
    via_.wire->codec().write_members(wire_of(object).get(), out);
  }

  Outcome read(Value& value, void* object) const override {
    const Scratch wire = create(*via_.wire);
    KIV_TRY(via_.wire->codec().read(value, wire.get()));
    return convert(wire, value, object);
  }

  Outcome read_members(Members& members, void* object) const override {
    const Scratch wire = create(*via_.wire);
    KIV_TRY(via_.wire->codec().read_members(members, wire.get()));
    return convert(wire, members.whole(), object);
  }

 private:
  Scratch wire_of(const void* object) const {
    Scratch wire = create(*via_.wire);
    via_.call_to(via_.to_wire, object, wire.get());
    return wire;
  }

  Outcome convert(const Scratch& wire, const Value& source, void* object) const {
    const Result<> converted = via_.call_from(via_.from_wire, wire.get(), object);
    if (!converted) return fault(source, converted.error().text);
    return {};
  }

  Conversion via_;
};

}  // namespace

const Codec& optional_codec(const OptionalAccess& access, FindCodec content) {
  return make_codec<OptionalCodec>(access, content);
}

const Codec& optional_codec(const OptionalAccess& access, const Codec& content) {
  return make_codec<OptionalCodec>(access, [&content]() -> const Codec& { return content; });
}

const Codec& list_codec(const ContainerAccess& access) { return make_codec<ListCodec>(access); }
const Codec& map_codec(const ContainerAccess& access) { return make_codec<MapCodec>(access); }
const Codec& via_codec(const Conversion& conversion) { return make_codec<ViaCodec>(conversion); }

const Codec& tuple_codec(std::initializer_list<TupleElement> elements) {
  return make_codec<TupleCodec>(elements);
}

}  // namespace kiv::json::detail
