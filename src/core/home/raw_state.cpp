#include "core/home/raw_state.h"

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"

namespace kiv::home {

std::optional<std::string> RawState::status() const {
  return std::optional<std::string>(value["status"].as_string());
}

std::optional<os::Pid> RawState::pid() const {
  const auto number = value["pid"].as_u64();
  return number ? std::optional(static_cast<os::Pid>(*number)) : std::nullopt;
}

RawState read_raw_state(const Perch& perch) {
  using enum RawState::Kind;
  const auto content = os::read_file(perch.info_file());
  if (!content) return {content.error().kind == ErrorKind::not_found ? absent : unreadable};
  auto value = json::parse(*content);
  if (!value) return {text::is_valid_utf8(*content) ? unparsable : unreadable};
  return {parsed, *std::move(value)};
}

}  // namespace kiv::home
