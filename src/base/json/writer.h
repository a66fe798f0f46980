// Inside the module: where a codec sends what it writes, be that text or a Value.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"

namespace kiv::json::detail {

class Writer {
 public:
  virtual void value(const Value& value) = 0;
  virtual void string(std::string_view text) = 0;
  // A string known to hold only printable ASCII that needs no escape.
  virtual void plain_string(std::string text) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void name(std::string_view name) = 0;
  virtual void end_object() = 0;

 protected:
  ~Writer() = default;
};

}  // namespace kiv::json::detail
