// Puts the documents of a staged release in place of the served ones, once they verify.
#pragma once

#include "core/home/home.h"
#include "service/update/release_cache.h"

namespace kiv::cli {

// Reports on standard error what kept them out; the bundle then stays staged for the next try.
void land_staged_docs(const Home& home, const update::ReleaseCache& cache);

}  // namespace kiv::cli
