#include "core/home/perch_entries.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/os/file.h"
#include "base/text/quote.h"
#include "core/home/address_registry.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/roster_wait.h"

namespace kiv::home {
namespace {

PerchEntry entry_with(const Perch& perch, InfoJson info, std::optional<std::string> address) {
  return {.id = info.id,
          .type = std::move(info.type),
          .address = std::move(address),
          .ready = os::exists(perch.ready_file()),
          .alive = is_perch_alive(perch),
          .unbound = is_perch_unbound(perch)};
}

// Of the record as it was read, which a listing of many perches reads once.
PerchEntry entry_of(const Perch& perch, const InfoJson& info, std::optional<std::string> address) {
  return {.id = info.id,
          .type = info.type,
          .address = std::move(address),
          .ready = os::exists(perch.ready_file()),
          .alive = is_alive(info),
          .unbound = is_unbound(info)};
}

// A record that cannot be read has no type, and a tag of "corrupt" reads as such a record.
const json::Via<std::optional<protocol::EndpointType>, std::string>& state_form() {
  static const json::Via<std::optional<protocol::EndpointType>, std::string> form{
      [](const std::optional<protocol::EndpointType>& type) {
        return type ? type->tag() : std::string(state_corrupt);
      },
      // A decoder takes the wire value by value, as Via::From does.
      // NOLINTNEXTLINE(performance-unnecessary-value-param)
      [](std::string tag) -> Result<std::optional<protocol::EndpointType>> {
        if (tag == state_corrupt) return std::nullopt;
        return protocol::EndpointType::from_tag(tag);
      }};
  return form;
}

PerchEntry entry_at(const Home& home, const Perch& perch, InfoJson info) {
  auto address = lookup_address(home, info.id);
  return entry_with(perch, std::move(info), std::move(address));
}

}  // namespace

const json::Shape<PerchEntry>& shape_of(json::For<PerchEntry>) {
  static const json::Shape<PerchEntry> shape{
      json::required("id", &PerchEntry::id),
      json::required("state", &PerchEntry::type, state_form()),
      json::nullable("address", &PerchEntry::address),
      json::required("ready", &PerchEntry::ready),
      json::required("alive", &PerchEntry::alive),
      json::required("unbound", &PerchEntry::unbound),
  };
  return shape;
}

std::vector<PerchRecord> enumerate_records(const Home& home) {
  RosterWait wait("roster.enumerate", "none");
  const auto names = list_self_perch_ids_checked(home);
  if (!names) {
    wait.finish("outcome=read_dir_error rows=0 error={}", text::quote(names.error().text));
    return {};
  }
  // Opened once: a listing is on the path of every turn of an agent.
  auto book = AddressBook::open(home);
  std::vector<PerchRecord> records;
  for (const PerchName& name : *names) {
    const Perch perch = Perch::listed(home.fenery_dir() / name.component());
    auto info = read_info(perch);
    if (!info) {
      records.push_back({.entry = {.id = name}});
      continue;
    }
    auto address = book ? book->lookup(info->id) : std::nullopt;
    PerchEntry entry = entry_of(perch, *info, std::move(address));
    records.push_back({std::move(entry), std::move(info)});
  }
  std::ranges::stable_sort(records, std::less{},
                           [](const PerchRecord& record) { return record.entry.id; });
  wait.finish("outcome=returned rows={} producer=scan_complete", records.size());
  return records;
}

std::vector<PerchEntry> enumerate(const Home& home) {
  std::vector<PerchEntry> entries;
  for (PerchRecord& record : enumerate_records(home)) entries.push_back(std::move(record.entry));
  return entries;
}

std::vector<NestedPerch> enumerate_nested(const Home& home, const PerchName& parent) {
  RosterWait wait("roster.nested", "none");
  wait.progress("parent={}", text::quote(parent.str()));
  std::vector<NestedPerch> children;
  for (const auto& [perch, custody_only] : list_nested_perches(home, parent)) {
    if (custody_only) {
      if (const auto id = PerchName::parse(perch.dir().filename().native())) {
        children.push_back({*id, perch});
      }
    } else if (const auto info = read_info(perch)) {
      children.push_back({info->id, perch, entry_at(home, perch, *info)});
    }
  }
  wait.finish("outcome=returned rows={} producer=scan_complete", children.size());
  return children;
}

}  // namespace kiv::home
