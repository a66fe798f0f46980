// Forms for a field that holds bytes, in a std::string or a ByteArray<N>:
//
//   json::required("data_b64", &Output::data, json::base64),
//   json::optional("key", &Peer::key, json::hex),
#pragma once

#include <cstddef>
#include <string>

#include "base/json/form.h"
#include "base/text/bytes.h"

namespace kiv::json {

class Encoding {
 public:
  enum class Kind { base64, hex };

  constexpr explicit Encoding(Kind kind) : kind_(kind) {}

  operator Form<std::string>() const { return Form<std::string>(any_size()); }

  // Any other number of bytes fails the read.
  template <std::size_t N>
  operator Form<ByteArray<N>>() const {
    return Form<ByteArray<N>>(fixed_size(N));
  }

 private:
  const detail::Codec& any_size() const;
  const detail::Codec& fixed_size(std::size_t size) const;

  Kind kind_;
};

inline constexpr Encoding base64{Encoding::Kind::base64};
inline constexpr Encoding hex{Encoding::Kind::hex};

}  // namespace kiv::json
