#include "app/cli/attachments.h"

#include "app/cli/serve.h"
#include "base/json/json.h"
#include "base/os/file.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"
#include "service/web/local_url.h"
#include "service/web/serve_control.h"
#include "service/web/served_names.h"

namespace kiv::cli {

Result<std::vector<Path>, std::string> resolve_sources(const std::vector<std::string>& sources) {
  std::vector<Path> paths;
  for (const std::string& source : sources) {
    const auto path = absolute_normal(source);
    if (!path) {
      return std::unexpected(fmt::format("ATTACHMENT_REFUSED:{}: {}", source, path.error()));
    }
    const auto info = os::file_info(*path);
    if (!info) {
      return std::unexpected(
          fmt::format("ATTACHMENT_REFUSED:{}: {} (nothing was sent)", source, info.error()));
    }
    if (info->type != os::FileType::regular) {
      return std::unexpected(fmt::format(
          "ATTACHMENT_REFUSED:{}: an attachment must be a regular file (nothing was sent)",
          source));
    }
    paths.push_back(*path);
  }
  return paths;
}

Result<std::vector<protocol::AttachmentRef>, std::string> register_attachments(
    const Home& home, const std::vector<Path>& paths, std::uint64_t ttl_ms,
    const std::optional<std::string>& origin, const std::optional<std::string>& audience) {
  std::vector<protocol::AttachmentRef> refs;
  if (paths.empty()) return refs;
  if (auto started = ipc::require_running(home); !started) {
    return std::unexpected(fmt::format("ATTACHMENT_DAEMON_ERROR: {}", started.error()));
  }
  const auto here = web::node_and_port(home);
  if (!here) return std::unexpected(here.error().text);
  for (const Path& path : paths) {
    const auto answer =
        web::call(ipc::seed_socket_name(home),
                  web::ServeRequest{web::ServeRequest::Attach{
                      .path = path, .origin = origin, .ttl_ms = ttl_ms, .audience = audience}});
    if (!answer) {
      return std::unexpected(fmt::format("ATTACHMENT_CONTROL_ERROR:{}: {}", path, answer.error()));
    }
    if (const auto* refused = std::get_if<web::ServeResult::Refused>(&*answer)) {
      return std::unexpected(fmt::format("ATTACHMENT_REFUSED:{}: {}", path, refused->error));
    }
    const auto* attached = std::get_if<web::ServeResult::Attached>(&*answer);
    if (!attached) {
      return std::unexpected(
          fmt::format("ATTACHMENT_UNEXPECTED_REPLY:{}: the daemon answered something other than an "
                      "attachment",
                      path));
    }
    refs.push_back({attached->entry.served_name,
                    web::entry_url(here->node, here->port, attached->entry), attached->bytes});
  }
  return refs;
}

std::optional<std::string> attachments_attr(const std::vector<protocol::AttachmentRef>& refs) {
  if (refs.empty()) return std::nullopt;
  return json::write(refs);
}

}  // namespace kiv::cli
