#include "core/peer/attach_intent.h"

#include <utility>

#include "base/json/shape.h"

namespace kiv::peer {

using enum AttachIntent;

const json::Names<AttachIntent>& shape_of(json::For<AttachIntent>) {
  static const json::Names<AttachIntent> listed{
      {viewer, "viewer"}, {control, "control"}, {take, "take"}};
  static const auto names = listed.strings_only();
  return names;
}

std::string_view intent_name(AttachIntent intent) {
  switch (intent) {
    case viewer: return "Viewer";
    case control: return "Control";
    case take: return "Take";
  }
  std::unreachable();
}

}  // namespace kiv::peer
