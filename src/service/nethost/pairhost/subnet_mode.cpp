#include "service/nethost/pairhost/subnet_mode.h"

#include "base/json/names.h"
#include "base/os/output.h"
#include "core/trust/access_store.h"
#include "core/trust/subnet_store.h"

namespace kiv::nethost {
namespace {

using trust::Mode;

void note_declaration(const Home& home, const SubnetName& subnet, Mode declared) {
  const auto noted = trust::SubnetStore::update(home, [&](trust::SubnetStore& store) {
    return store.note_declared_seen(subnet, declared, os::now_ms());
  });
  if (!noted) os::report("(the subnet's new declaration was not recorded: {})", noted.error());
}

// Gives the mode that had been captured before, which stays.
std::optional<Mode> capture_if_first(const Home& home, const SubnetName& subnet,
                                     std::optional<Mode> declared) {
  auto access = trust::AccessStore::lock(home);
  if (!access) {
    os::report(
        "(joined, but the subnet's control-surface mode was not captured — {0}; this node falls "
        "back to OPEN for '{1}' until the store is repaired and `kiv api access-refresh {1}` is "
        "run from its engine room)",
        access.error(), subnet);
    return std::nullopt;
  }
  const std::optional<Mode> captured = (*access)->captured_subnet_mode(subnet);
  if (captured || !declared) return captured;
  (*access)->capture_subnet_mode(subnet, *declared);
  if (const auto saved = access->save(); !saved) {
    os::report("(joined, but the subnet's control-surface mode was not captured: {})",
               saved.error());
  }
  return std::nullopt;
}

void advise(const SubnetName& subnet, Mode declared, Mode captured, const RaiseNotice& raise) {
  const std::string text = fmt::format(
      "subnet '{0}' now declares its control surfaces {1} — this node joined under {2} and is "
      "UNCHANGED: nothing was re-postured, and every access decision here still follows the {2} "
      "posture you captured. To adopt the new one, refresh the capture from this node's engine "
      "room (`kiv api access-refresh`); your own endpoint and node rules are never touched by it.",
      subnet, json::name_of(declared), json::name_of(captured));
  const auto raised =
      raise({.subnet = subnet.str(), .kind = "agent", .from_id = "kiv-subnet", .body = text});
  if (!raised)
    os::report("SUBNET_MODE_ADVISORY_UNRAISED:{}: {} — {}", subnet, raised.error(), text);
}

}  // namespace

void capture_or_advise_subnet_mode(const Home& home, const SubnetName& subnet,
                                   std::optional<Mode> declared, const RaiseNotice& raise) {
  if (declared) note_declaration(home, subnet, *declared);
  const std::optional<Mode> captured = capture_if_first(home, subnet, declared);
  if (declared && captured && declared != captured) advise(subnet, *declared, *captured, raise);
}

}  // namespace kiv::nethost
