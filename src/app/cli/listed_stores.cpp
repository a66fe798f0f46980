#include "app/cli/listed_stores.h"

#include "core/trust/stored.h"

namespace kiv::cli {

void ListedStores::named(const Path& file, const Error& error) {
  trust::report_unreadable_store(file, error);
  damaged_ = true;
}

}  // namespace kiv::cli
