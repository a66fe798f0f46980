// Who gets the controls of a session that two clients want.
#pragma once

#include "core/peer/attach_intent.h"
#include "service/broker/output_log.h"

namespace kiv::broker {

enum class Contest {
  already_holds,  // The very same request again.
  replaces,       // The holder is dropped without a word.
  displaces,      // The holder is told who took over.
  watches,        // The asker becomes a viewer.
  refused,
};

// `intent` is control or take.
Contest contest_control(const Subscriber& holder, const Subscriber& asker,
                        peer::AttachIntent intent);

}  // namespace kiv::broker
