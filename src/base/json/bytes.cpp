#include "base/json/bytes.h"

#include <algorithm>

#include "base/json/codec.h"
#include "base/text/encoding.h"

namespace kiv::json {
namespace detail {
namespace {

// With a size, the object is an array of that many bytes; without, a std::string.
class BytesCodec final : public Codec {
 public:
  BytesCodec(Encoding::Kind kind, std::optional<std::size_t> size)
      : is_hex_(kind == Encoding::Kind::hex), size_(size) {}

  void write(const void* object, Writer& out) const override {
    const ByteView bytes = bytes_of(object);
    out.plain_string(is_hex_ ? text::hex_encode(bytes) : text::base64_encode(bytes));
  }

  Outcome read(Value& value, void* object) const override {
    const auto encoded = value.as_string();
    if (!encoded) return invalid_type(value, "a string");
    auto bytes = is_hex_ ? text::hex_decode(*encoded) : text::base64_decode(*encoded);
    if (!bytes) return fault(value, bytes.error().text);
    if (!size_) {
      as<std::string>(object) = std::move(*bytes);
    } else if (bytes->size() == *size_) {
      std::ranges::copy(*bytes, static_cast<char*>(object));
    } else {
      return fault(value,
                   fmt::format("invalid length {}, expected {} bytes", bytes->size(), *size_));
    }
    return {};
  }

  std::optional<bool> is_empty(const void* object) const override {
    return bytes_of(object).empty();
  }

 private:
  ByteView bytes_of(const void* object) const {
    if (size_) return {static_cast<const std::uint8_t*>(object), *size_};
    return as<std::string>(object);
  }

  bool is_hex_;
  std::optional<std::size_t> size_;
};

}  // namespace
}  // namespace detail

const detail::Codec& Encoding::any_size() const {
  return detail::make_codec<detail::BytesCodec>(kind_, std::nullopt);
}

const detail::Codec& Encoding::fixed_size(std::size_t size) const {
  return detail::make_codec<detail::BytesCodec>(kind_, size);
}

}  // namespace kiv::json
