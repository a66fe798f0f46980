// What people read of a digest. Texts from agents and peers have their control characters shown
// escaped, so that none reaches the terminal; the JSON forms carry them as they are.
#pragma once

#include <string>
#include <vector>

#include "service/digest/model.h"

namespace kiv::digest {

// "» fix the build\n  Looking at it.\n  used: read(src/main), build\n── /clear ──\n"
std::string render_turns(const std::vector<Turn>& turns);
inline std::string render_digest(const Digest& digest) { return render_turns(digest.turns); }
// Its turns only.
inline std::string render_update(const DigestUpdate& update) { return render_turns(update.turns); }

std::string update_to_json(const DigestUpdate& update);  // On one line.

}  // namespace kiv::digest
