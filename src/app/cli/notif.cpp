#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/cli/family.h"
#include "app/cli/listed_stores.h"
#include "base/json/shape.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/mail/notif_store.h"
#include "core/peer/node_labels.h"
#include "core/trust/subnet_store.h"

namespace kiv::cli {
namespace {

struct NotifJson {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string state;
  std::string from_id;
  std::string head;
};

struct NotifList {
  std::vector<NotifJson> notifs;
};

const json::Shape<NotifJson>& shape_of(json::For<NotifJson>) {
  static const json::Shape<NotifJson> shape{
      json::required("notif_id", &NotifJson::notif_id),
      json::required("subnet", &NotifJson::subnet),
      json::required("kind", &NotifJson::kind),
      json::required("state", &NotifJson::state),
      json::required("from_id", &NotifJson::from_id),
      json::required("head", &NotifJson::head),
  };
  return shape;
}

const json::Shape<NotifList>& shape_of(json::For<NotifList>) {
  static const json::Shape<NotifList> shape{json::required("notifs", &NotifList::notifs)};
  return shape;
}

std::string state_of(const mail::NotifRow& row) {
  if (row.dismissed) return "dismissed";
  return row.seen.empty() ? "fresh" : fmt::format("seen:{}", row.seen.size());
}

Result<NotifList> list_notifs(const Home& home, const std::optional<std::string>& only,
                              ListedStores& listed) {
  auto store = KIV_TRY(mail::NotifStore::open(home));
  NotifList list;
  std::vector<std::string> subnets;
  if (only) {
    subnets.push_back(*only);
  } else {
    const auto loaded = trust::SubnetStore::load_checked(home);
    listed.check(trust::SubnetStore::file(home).path, loaded);
    if (loaded) subnets = loaded->names();
  }
  for (const auto& subnet : subnets) {
    const auto rows = KIV_TRY(store.list(subnet));
    for (const mail::NotifRow& row : rows) {
      list.notifs.push_back({row.notif_id, row.subnet, row.kind, state_of(row), row.from_id,
                             std::string(text::first_line(row.body))});
    }
  }
  return list;
}

// "ann@laptop" for "ann@<laptop's key>", where the node's name is known; otherwise as it is.
std::string sender_shown(const std::string& from,
                         const std::map<std::string, std::string>& labels) {
  const std::size_t at = from.rfind('@');
  if (at == std::string::npos) return from;
  const auto label = labels.find(from.substr(at + 1));
  if (label == labels.end() || text::is_blank(label->second)) return from;
  return from.substr(0, at + 1) + label->second;
}

int cmd_notif_list(const Invocation& call) {
  ListedStores listed;
  const auto list = list_notifs(call.home(), call.optional_text("--subnet"), listed);
  if (!list) return failed("NOTIF_STORE_FAIL: {}", list.error());
  if (call.json()) return std::max(print_json(*list), listed.status());

  using text::escape_controls;  // A row may be a peer's.
  const auto labels = peer::known_node_label_map(call.home());
  for (const NotifJson& row : list->notifs) {
    os::println("{}\t{}\t{}\t{}\t{}", escape_controls(row.notif_id), row.subnet, row.state,
                escape_controls(sender_shown(row.from_id, labels)), escape_controls(row.head));
  }
  if (listed.status() != 0) return listed.status();
  return succeeded("NOTIFS:{}", list->notifs.size());
}

int cmd_notif_dismiss(const Invocation& call) {
  const std::string& id = call.text("notif_id");
  auto store = mail::NotifStore::open(call.home());
  if (!store) return failed("NOTIF_STORE_FAIL: {}", store.error());
  const auto changed = store->dismiss(id);
  if (!changed) return failed("DISMISS_FAIL:{}: {}", id, changed.error());
  if (!*changed) return failed("UNKNOWN_OR_DISMISSED:{}", id);
  os::println("DISMISSED:{}", id);
  return 0;
}

}  // namespace

Command notif_command() {
  return Command("notif", "Inspect and acknowledge notifications")
      .details("Dismissal is the explicit ack — it latches and replicates subnet-wide.")
      .subcommand(Command("list", "List notifications (all member subnets, or one)")
                      .option("--subnet", "Limit to one subnet")
                      .runs(cmd_notif_list))
      .subcommand(
          Command("dismiss", "Dismiss (ack) a notification by id — latches, replicates subnet-wide")
              .positional("notif_id", "The notif id (as shown by `kiv notif list`)")
              .runs(cmd_notif_dismiss));
}

}  // namespace kiv::cli
