#include "service/digest/record.h"

#include "base/json/shape.h"

namespace kiv::digest {

const json::Names<DigestRole>& shape_of(json::For<DigestRole>) {
  static const json::Names<DigestRole> names{
      {DigestRole::input, "input"}, {DigestRole::agent, "agent"}, {DigestRole::tool, "tool"}};
  return names;
}

const json::Shape<ToolRef>& shape_of(json::For<ToolRef>) {
  static const json::Shape<ToolRef> shape{
      json::required("name", &ToolRef::name),
      json::defaulted("arg", &ToolRef::arg),
  };
  return shape;
}

const json::Shape<DigestRecord>& shape_of(json::For<DigestRecord>) {
  static const json::Shape<DigestRecord> shape{
      json::required("role", &DigestRecord::role),
      json::defaulted("text", &DigestRecord::text),
      json::optional("tool", &DigestRecord::tool),
      json::optional("ts", &DigestRecord::ts),
  };
  return shape;
}

Result<DigestRecord, DropReason> record_to_tagged_result(std::string_view line) {
  auto record = json::read<DigestRecord>(line);
  if (!record) return fail(DropKind::malformed, "not a valid contract record: {}", record.error());
  if (record->role == DigestRole::tool && !record->tool) {
    return fail(DropKind::tool_without_tool, "role \"tool\" without a `tool` object");
  }
  return *std::move(record);
}

}  // namespace kiv::digest
