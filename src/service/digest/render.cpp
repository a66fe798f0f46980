#include "service/digest/render.h"

#include "base/json/shape.h"
#include "base/text/quote.h"
#include "base/text/split.h"

namespace kiv::digest {
namespace {

// White space collapses to single blanks; line breaks go with it.
std::string words(std::string_view text) {
  std::string joined;
  for (const std::string_view word : text::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return text::escape_controls(joined);
}

void append_tools(std::string& out, const std::vector<ToolUse>& tools) {
  out += "  used: ";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::escape_controls(tools[i].name);
    if (!tools[i].arg.empty())
      fmt::format_to(std::back_inserter(out), "({})", text::escape_controls(tools[i].arg));
  }
  out += '\n';
}

void append_entry(std::string& out, const DigestEntry& entry) {
  if (const auto* agent = std::get_if<AgentEntry>(&entry)) {
    const std::string said = words(agent->text);
    if (!said.empty()) fmt::format_to(std::back_inserter(out), "  {}\n", said);
  } else if (const auto* sprint = std::get_if<ToolSprintEntry>(&entry)) {
    append_tools(out, sprint->tools);
  } else if (const auto* boundary = std::get_if<BoundaryEntry>(&entry)) {
    fmt::format_to(std::back_inserter(out), "── /{} ──\n", text::escape_controls(boundary->kind));
  } else {
    const auto& context = std::get<ContextEntry>(entry);
    fmt::format_to(std::back_inserter(out), "  + [{}] {}\n", text::escape_controls(context.kind),
                   words(context.body));
  }
}

}  // namespace

std::string render_turns(const std::vector<Turn>& turns) {
  std::string out;
  for (const Turn& turn : turns) {
    if (turn.input) fmt::format_to(std::back_inserter(out), "» {}\n", words(*turn.input));
    for (const DigestEntry& entry : turn.entries) append_entry(out, entry);
  }
  return out;
}

std::string update_to_json(const DigestUpdate& update) { return json::write(update); }

}  // namespace kiv::digest
