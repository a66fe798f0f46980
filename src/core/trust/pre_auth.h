// Reach in the opposite direction, agreed beforehand and acted on once, when the other side has
// approved our knock or redeemed the code.
#pragma once

#include <string>

#include "base/json/fwd.h"
#include "core/trust/surface.h"

namespace kiv::trust {

enum class PreAuthKey { knock, code };
enum class PreAuthSide {
  opens_own_side,    // The owner lets the subject in.
  requests_reverse,  // The other side is asked to open its own.
};

struct MutualPreAuth {
  PreAuthKey kind = PreAuthKey::knock;
  std::string key_id;  // The knock's id, or the code.
  PreAuthSide side = PreAuthSide::opens_own_side;
  std::string owner;
  std::string subject;  // Empty for whoever redeems the code.
  Surfaces surfaces;
  std::string answerer_node;  // The only node whose answer may consume it; empty for none.
  bool consumed = false;

  const Surfaces& surfaces_for(const Surfaces& defaults) const {
    return surfaces.empty() ? defaults : surfaces;
  }
};

const json::Names<PreAuthKey>& shape_of(json::For<PreAuthKey>);
const json::Names<PreAuthSide>& shape_of(json::For<PreAuthSide>);
const json::Shape<MutualPreAuth>& shape_of(json::For<MutualPreAuth>);

}  // namespace kiv::trust
