#include "core/trust/host_label.h"

#include "base/os/this_process.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::trust {

std::optional<std::string> os_hostname() {
  const std::optional<std::string> name = os::host_name();
  if (!name || !text::is_valid_utf8(*name) || text::is_blank(*name)) return std::nullopt;
  return std::string(text::trim(*name));
}

std::optional<std::string> node_fill_label(std::optional<std::string_view> configured) {
  if (!configured || text::is_blank(*configured)) return os_hostname();
  return std::string(text::trim(*configured));
}

}  // namespace kiv::trust
