#include "app/cli/subnet/checks.h"

#include "app/cli/elevation.h"

namespace kiv::cli::subnet {

constexpr int elevation_required_status = 3;

std::optional<int> hand_over_unless_elevated(const Invocation& call, std::string_view reason) {
  if (privilege::is_elevated()) return std::nullopt;
  const Elevated tried = try_auto_elevate(call);
  if (tried.status) return tried.status;
  os::eprintln("{}",
               with_elevation_hint(call, fmt::format("ELEVATION_REQUIRED: {}", reason), tried));
  return elevation_required_status;
}

std::string rerun_elevated(std::string_view what_it_does) {
  return fmt::format("{} — re-run elevated (run as administrator / root)", what_it_does);
}

std::optional<int> gate_trust_change(const Invocation& call, std::string_view doing) {
  return hand_over_unless_elevated(
      call, rerun_elevated(fmt::format("{} mutates this machine's trust material", doing)));
}

Step<trust::SubnetStore> load_subnets(const Home& home) {
  auto store = trust::SubnetStore::load_checked(home);
  if (!store) return fail(failed("SUBNET_STORE_FAIL: {}", store.error()));
  return *std::move(store);
}

Step<trust::SubnetRecord> held_subnet(const trust::SubnetStore& store, std::string_view name) {
  if (const trust::SubnetRecord* record = store.find(name)) return *record;
  return fail(misused("NO_SUCH_SUBNET:{}", name));
}

Step<trust::SubnetRecord> held_subnet(const Home& home, std::string_view name) {
  return held_subnet(KIV_TRY(load_subnets(home)), name);
}

Step<SubnetName> new_subnet_name(std::string_view name) {
  const auto checked = SubnetName::parse(name);
  if (!checked) return fail(failed("INVALID_SUBNET_NAME: {}", checked.error()));
  return *checked;
}

}  // namespace kiv::cli::subnet
