// Acting on the markers in a turn's text (core/protocol/shortform.h). What came of each is added to
// the endpoint's dispatch results. Nothing here fails: a line on standard error tells of trouble.
#pragma once

#include <functional>
#include <string_view>

#include "service/courier/send.h"

namespace kiv::harness {

// Sends each tag's text to each of its targets, in the endpoint's name.
void dispatch_ingest_shortform(const Home& home, const PerchName& id, std::string_view payload,
                               const std::function<void(const courier::Verdict&)>& tell);

// Starts a `kiv seal mint` for each span, and waits for none: a mint needs a person's answer, and
// records its own result. A span that is open at its end is refused in the middle of a turn.
void dispatch_ingest_seal_mints(const Home& home, const PerchName& id, std::string_view payload,
                                bool mid_turn);

}  // namespace kiv::harness
