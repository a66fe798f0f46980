#include "service/digest/model.h"

#include "base/json/shape.h"
#include "base/text/utf8.h"

namespace kiv::digest {

std::string truncate_arg(std::string_view text, std::size_t limit) {
  if (text::count_scalars(text) <= limit) return std::string(text);
  std::string shortened(text::first_scalars(text, limit));
  shortened += "…";
  return shortened;
}

const json::Shape<ToolUse>& shape_of(json::For<ToolUse>) {
  static const json::Shape<ToolUse> shape{
      json::required("name", &ToolUse::name),
      json::required("arg", &ToolUse::arg),
  };
  return shape;
}

const json::Shape<AgentEntry>& shape_of(json::For<AgentEntry>) {
  static const json::Shape<AgentEntry> shape{
      json::required("text", &AgentEntry::text),
      json::optional("seq", &AgentEntry::seq),
      json::optional("ts", &AgentEntry::ts),
  };
  return shape;
}

const json::Shape<ToolSprintEntry>& shape_of(json::For<ToolSprintEntry>) {
  static const json::Shape<ToolSprintEntry> shape{
      json::required("tools", &ToolSprintEntry::tools),
      json::optional("seq", &ToolSprintEntry::seq),
      json::optional("ts", &ToolSprintEntry::ts),
  };
  return shape;
}

const json::Shape<BoundaryEntry>& shape_of(json::For<BoundaryEntry>) {
  static const json::Shape<BoundaryEntry> shape{
      json::required("kind", &BoundaryEntry::kind),
      json::nullable("ts", &BoundaryEntry::ts),
  };
  return shape;
}

const json::Shape<ContextEntry>& shape_of(json::For<ContextEntry>) {
  static const json::Shape<ContextEntry> shape{
      json::required("kind", &ContextEntry::kind),
      json::required("body", &ContextEntry::body),
      json::nullable("ts", &ContextEntry::ts),
  };
  return shape;
}

const json::Keyed<DigestEntry>& shape_of(json::For<DigestEntry>) {
  static const json::Keyed<DigestEntry> shape{
      json::when<AgentEntry>("Agent"),
      json::when<ToolSprintEntry>("ToolSprint"),
      json::when<BoundaryEntry>("Boundary"),
      json::when<ContextEntry>("Context"),
  };
  return shape;
}

const json::Shape<Turn>& shape_of(json::For<Turn>) {
  static const json::Shape<Turn> shape{
      json::nullable("input", &Turn::input),
      json::required("entries", &Turn::entries),
      json::optional("input_seq", &Turn::input_seq),
      json::omittable("partial", &Turn::partial),
  };
  return shape;
}

const json::Shape<Digest>& shape_of(json::For<Digest>) {
  static const json::Shape<Digest> shape{json::required("turns", &Digest::turns)};
  return shape;
}

const json::Shape<DigestOverride>& shape_of(json::For<DigestOverride>) {
  static const json::Shape<DigestOverride> shape{
      json::optional("window_turns", &DigestOverride::window_turns),
      json::optional("arg_truncation", &DigestOverride::arg_truncation),
      json::optional("sprint_collapse", &DigestOverride::sprint_collapse),
  };
  return shape;
}

const json::Shape<DigestUpdate>& shape_of(json::For<DigestUpdate>) {
  static const json::Shape<DigestUpdate> shape{
      json::required("version", &DigestUpdate::version),
      json::required("from", &DigestUpdate::from),
      json::required("turns", &DigestUpdate::turns),
  };
  return shape;
}

// The id is checked as it is read, so a name that could leave the perches never gets further.
const json::Shape<DigestReq>& shape_of(json::For<DigestReq>) {
  static const json::Shape<DigestReq> shape{
      json::required("id", &DigestReq::id),
      json::defaulted("from_version", &DigestReq::from_version),
      json::defaulted("over", &DigestReq::over),
  };
  return shape;
}

const json::Shape<DigestResult>& shape_of(json::For<DigestResult>) {
  static const json::Shape<DigestResult> shape{
      json::optional("digest", &DigestResult::digest),
      json::defaulted("version", &DigestResult::version),
  };
  return shape;
}

const json::Shape<SnapshotPayload>& shape_of(json::For<SnapshotPayload>) {
  static const json::Shape<SnapshotPayload> shape{
      json::required("digest", &SnapshotPayload::digest),
      json::required("version", &SnapshotPayload::version),
  };
  return shape;
}

}  // namespace kiv::digest
