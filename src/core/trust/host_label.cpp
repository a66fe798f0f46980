/*
 * Picks the name a node shows: the configured label without its surrounding blanks, or else what
 * the system reports.
 */
#include "core/trust/host_label.h"

#include "base/os/this_process.h"
#include "base/text/trim.h"

namespace kiv::trust {

std::optional<std::string> os_hostname() { return os::host_name(); }

std::optional<std::string> node_fill_label(std::optional<std::string_view> configured) {
  if (!configured || text::is_blank(*configured)) return os_hostname();
  return std::string(text::trim(*configured));
}

}  // namespace kiv::trust
