#include "service/dispatch/family.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::dispatch {
namespace {

using enum StreamFamily;

// What a first line must have: that `kind`, or none that is a string, and those members with any
// value. A sign with no kind and no members is no sign.
struct Sign {
  std::optional<std::string_view> kind;
  std::array<std::string_view, 3> members{};

  constexpr bool empty() const { return !kind && members[0].empty(); }
};

// Everything that is known of a family, one row each in the order of the enum.
struct Row {
  StreamFamily family;
  std::string_view name;                  // As log lines show it.
  std::array<Sign, 2> signs{};            // Any one of them tells the family.
  std::string_view endpoint_member = "";  // The member that names the addressed endpoint.
};

// A line is tried against the rows in this order, and the first that fits decides. Only the
// `request` rows and the two without a kind can both fit one line; among those, the order here
// decides.
constexpr Row rows[] = {
    {sync, "Sync", {{{"request", {"sync_id"}}}}},
    {update, "Update", {{{"query"}, {"status_query"}}}},
    {notif, "Notif", {{{"row"}}}},
    {wan_msg, "WanMsg", {{{std::nullopt, {"target", "op_id"}}}}, "target"},
    {registry,
     "Registry",
     {{{std::nullopt, {"subnet", "instance"}}, {std::nullopt, {"subnet", "node", "label"}}}}},
    {attach, "Attach", {{{"request", {"session_id"}}}}, "endpoint_id"},
    {rest, "Rest", {{{"request", {"endpoint", "event"}}}}, "endpoint"},
    {shell_link, "ShellLink", {{{"request", {"owner", "shell_ref"}}}}, "owner"},
    {serve_probe, "ServeProbe", {{{"request", {"serve_probe"}}}}},
    {digest_pull, "DigestPull", {{{"request", {"endpoint", "digest_pull"}}}}},
    {knock, "Knock", {{{"knock"}}}},
    {StreamFamily::fork, "Fork", {{{"fork"}}}},
    {presence, "Presence", {{{"presence"}}}},
    {redeem, "Redeem", {{{"redeem"}}}},
    {seal, "Seal", {{{"seal"}, {"seal_enrollment"}}}},
    {answer, "Answer", {{{"knock-answer"}}}},
    {web, "Web", {{{"web"}, {"serve_for"}}}},
    {unknown, "Unknown"},
};

constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (static_cast<std::size_t>(rows[i].family) != i) return false;
  }
  return std::size(rows) == std::to_underlying(unknown) + 1;
}
static_assert(rows_follow_the_enum());

const Row& row_of(StreamFamily family) { return rows[std::to_underlying(family)]; }

bool fits(const Sign& sign, const json::Value& opener) {
  const auto is_there = [&](std::string_view name) { return name.empty() || opener.find(name); };
  return !sign.empty() && opener["kind"].as_string() == sign.kind &&
         std::ranges::all_of(sign.members, is_there);
}

}  // namespace

std::string_view family_name(std::optional<StreamFamily> family) {
  return family ? row_of(*family).name : "unclassified";
}

StreamFamily classify_first_line(const json::Value& opener) {
  for (const Row& row : rows) {
    for (const Sign& sign : row.signs) {
      if (fits(sign, opener)) return row.family;
    }
  }
  return unknown;
}

std::optional<std::string> addressed_endpoint(StreamFamily family, const json::Value& opener) {
  const std::string_view member = row_of(family).endpoint_member;
  const std::string_view endpoint = member.empty() ? "" : opener[member].as_string().value_or("");
  return endpoint.empty() ? std::nullopt : std::optional<std::string>(endpoint);
}

}  // namespace kiv::dispatch
