#pragma once

#include <string_view>

#include "base/json/fwd.h"

namespace kiv::peer {

// What a client wants of the session that it attaches to.
enum class AttachIntent {
  viewer,   // To watch.
  control,  // To drive it, unless another client does.
  take,     // To drive it, displacing any other client.
};

const json::Names<AttachIntent>& shape_of(json::For<AttachIntent>);

// As diagnostic lines show it: "Viewer". The wire has it in lower case.
std::string_view intent_name(AttachIntent intent);

}  // namespace kiv::peer
