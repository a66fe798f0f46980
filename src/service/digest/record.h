// The line in which an adapter reports one thing that happened in a session. Adapters are written
// against this form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "base/text/result.h"

namespace kiv::digest {

enum class DigestRole { input, agent, tool };

struct ToolRef {
  std::string name;
  std::string arg;

  bool operator==(const ToolRef&) const = default;
};

struct DigestRecord {
  DigestRole role = DigestRole::input;
  std::string text;               // The user's words, or the agent's.
  std::optional<ToolRef> tool;    // Present when the role is tool.
  std::optional<std::string> ts;  // Only carried.

  bool operator==(const DigestRecord&) const = default;
};

const json::Names<DigestRole>& shape_of(json::For<DigestRole>);
const json::Shape<ToolRef>& shape_of(json::For<ToolRef>);
const json::Shape<DigestRecord>& shape_of(json::For<DigestRecord>);

enum class DropKind { malformed, tool_without_tool };
using DropReason = ErrorOf<DropKind>;

Result<DigestRecord, DropReason> record_to_tagged_result(std::string_view line);

}  // namespace kiv::digest
