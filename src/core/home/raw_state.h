// A status record read as plain JSON, for the judgements that an incomplete record must not escape.
#pragma once

#include <optional>
#include <string>

#include "base/json/value.h"
#include "base/os/this_process.h"
#include "core/home/perch.h"

namespace kiv::home {

struct RawState {
  enum class Kind {
    absent,
    unreadable,  // Not as text, at least.
    unparsable,
    parsed,
  };

  Kind kind = Kind::absent;
  json::Value value;  // Null unless parsed.

  // None when the member is missing or of another type.
  std::optional<std::string> status() const;
  std::optional<os::Pid> pid() const;
};

RawState read_raw_state(const Perch& perch);

}  // namespace kiv::home
