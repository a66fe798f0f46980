#include "app/cli/node/announce.h"

#include "app/cli/output.h"
#include "core/peer/node_names.h"
#include "core/trust/attachment.h"
#include "core/trust/inbound.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/socket_names.h"

namespace kiv::cli {
namespace {

constexpr std::chrono::seconds query_bound{2};

// In doubt, it is.
bool is_net_up(const Home& home) {
  auto broker = ipc::BrokerClient::connect_bounded(ipc::broker_socket_name(home), query_bound);
  if (!broker) return true;
  const auto status = broker->net_status();
  return !status || status->enabled;
}

std::string joined_subnets(const Home& home) {
  const char* const serving = is_net_up(home) ? "attached" : "no connection";
  const auto attachments = trust::AttachmentStore::load(home);
  std::string rows;
  for (const std::string& subnet : trust::SubnetStore::load(home).names()) {
    rows +=
        fmt::format("  {}: {}\n", subnet, attachments.is_detached(subnet) ? "detached" : serving);
  }
  return fmt::format("kiv subnets joined\n{0:─<18}\n{1}{0:─<40}\n", "",
                     rows.empty() ? "  (none)\n" : rows);
}

}  // namespace

int ensure_daemon_announced(const Home& home) {
  if (ipc::is_running(home)) return 0;
  os::eprintln("kiv-core daemon is offline - coming online...");
  const auto outcome = ipc::ensure_running_outcome(home);
  if (!outcome) return failed("DAEMON_START_FAIL: {}", outcome.error());
  if (outcome == ipc::EnsureOutcome::declined) return 1;

  os::eprintln("kiv-core daemon: online - {}", peer::node_ident_display(home));
  os::eprint("{}", joined_subnets(home));
  os::eprint("{}", trust::inbound::read_current(home).warning().value_or(""));
  return 0;
}

}  // namespace kiv::cli
