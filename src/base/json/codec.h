// Inside the module: what reads and writes the objects of one type.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/json/form.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text/result.h"

namespace kiv::json::detail {

struct Fault {
  std::string text;
  const Value* at;
};

using Outcome = Result<void, Fault>;

// An object that is being read. Its tag, its record and what that record flattens each claim their
// own members from it.
class Members {
 public:
  explicit Members(Value& object)
      : whole_(object),
        all_(object.if_object()->begin(), object.if_object()->end()),
        claimed_(all_.size()) {}

  const Value& whole() const { return whole_; }

  // Offers each unclaimed member to `take`, which gives true to claim it, or a fault.
  template <class Take>
  Outcome offer(Take take) {
    for (std::size_t i = 0; i < all_.size(); ++i) {
      if (!claimed_[i]) claimed_[i] = KIV_TRY(take(all_[i]));
    }
    return {};
  }

 private:
  const Value& whole_;
  std::span<Member> all_;
  std::vector<bool> claimed_;
};

using Claim = Result<bool, Fault>;

class Codec {
 public:
  virtual ~Codec() = default;

  virtual void write(const void* object, Writer& out) const = 0;
  // May move the content out of `value`, whose objects may hold repeated names.
  virtual Outcome read(Value& value, void* object) const = 0;

  // The same within an object that another codec opened. It is a bug to ask this of a type that is
  // not written as an object.
  virtual void write_members(const void* object, Writer& out) const;
  virtual Outcome read_members(Members& members, void* object) const;

  // True for none and for a container without elements; no answer from other types.
  virtual std::optional<bool> is_empty(const void*) const { return std::nullopt; }

  // False only where `read` would fail, as seen without reading: an untagged variant passes over
  // such a case without copying the value for it, or wording its fault.
  virtual bool may_read(const Value&) const { return true; }
};

// A codec whose type is written as an object.
class ObjectCodec : public Codec {
 public:
  void write(const void* object, Writer& out) const override;
  Outcome read(Value& value, void* object) const override;

 private:
  // What an error says was expected in place of another type.
  virtual std::string expectation() const = 0;
};

// Makes a codec that lives as long as the process.
const Codec& keep(const Codec* codec);

template <class Kind, class... Args>
const Codec& make_codec(Args&&... args) {
  return keep(new Kind(std::forward<Args>(args)...));
}

// A default-constructed object of a type that is known only at run time.
using Scratch = std::unique_ptr<void, void (*)(void*)>;
inline Scratch create(const Type& type) { return {type.create(), type.destroy}; }

inline void* part_at(void* object, std::ptrdiff_t offset) {
  return static_cast<char*>(object) + offset;
}

inline const void* part_at(const void* object, std::ptrdiff_t offset) {
  return static_cast<const char*>(object) + offset;
}

// The wording of faults.
std::unexpected<Fault> fault(const Value& at, std::string text);
std::unexpected<Fault> invalid_type(const Value& found, std::string_view expected);
std::unexpected<Fault> invalid_value(const Value& found, std::string_view expected);
std::unexpected<Fault> invalid_length(const Value& array, std::string_view expected);
std::unexpected<Fault> missing_field(const Value& at, std::string_view name);
std::unexpected<Fault> duplicate_field(const Value& at, std::string_view name);
// `what` is "field" or "variant".
std::unexpected<Fault> unknown_name(const Value& at, std::string_view what, std::string_view name,
                                    std::span<const std::string_view> known);

// The type's name without its namespaces and template arguments.
std::string short_name(const std::type_info& type);

}  // namespace kiv::json::detail
