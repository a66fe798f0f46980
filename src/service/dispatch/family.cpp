#include "service/dispatch/family.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::dispatch {
namespace {

using enum StreamFamily;

constexpr std::string_view names[] = {"Sync",   "Update", "Notif",     "WanMsg",     "Registry",
                                      "Attach", "Rest",   "ShellLink", "ServeProbe", "DigestPull",
                                      "Knock",  "Fork",   "Presence",  "Redeem",     "Seal",
                                      "Answer", "Web",    "Unknown"};
static_assert(std::size(names) == std::to_underlying(unknown) + 1);

// What a first line must have: that `kind`, or none that is a string, and those members with any
// value.
struct Sign {
  StreamFamily family;
  std::optional<std::string_view> kind;
  std::array<std::string_view, 3> members{};
};

// The first that fits decides.
constexpr Sign signs[] = {
    {notif, "row"},
    {web, "web"},
    {web, "serve_for"},
    {StreamFamily::fork, "fork"},
    {seal, "seal"},
    {seal, "seal_enrollment"},
    {update, "query"},
    {update, "status_query"},
    {knock, "knock"},
    {answer, "knock-answer"},
    {redeem, "redeem"},
    {presence, "presence"},
    {StreamFamily::sync, "request", {"sync_id"}},
    {attach, "request", {"session_id"}},
    {rest, "request", {"endpoint", "event"}},
    {shell_link, "request", {"owner", "shell_ref"}},
    {serve_probe, "request", {"serve_probe"}},
    {digest_pull, "request", {"endpoint", "digest_pull"}},
    {wan_msg, std::nullopt, {"target", "op_id"}},
    {registry, std::nullopt, {"subnet", "instance"}},
    {registry, std::nullopt, {"subnet", "node", "label"}},
};

bool fits(const Sign& sign, const json::Value& opener) {
  const auto is_there = [&](std::string_view name) { return name.empty() || opener.find(name); };
  return opener["kind"].as_string() == sign.kind && std::ranges::all_of(sign.members, is_there);
}

std::optional<std::string_view> endpoint_member(StreamFamily family) {
  switch (family) {
    case wan_msg: return "target";
    case attach: return "endpoint_id";
    case rest: return "endpoint";
    case shell_link: return "owner";
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view family_name(std::optional<StreamFamily> family) {
  return family ? names[std::to_underlying(*family)] : "unclassified";
}

StreamFamily classify_first_line(const json::Value& opener) {
  for (const Sign& sign : signs) {
    if (fits(sign, opener)) return sign.family;
  }
  return unknown;
}

std::optional<std::string> addressed_endpoint(StreamFamily family, const json::Value& opener) {
  const auto member = endpoint_member(family);
  const std::string_view endpoint = member ? opener[*member].as_string().value_or("") : "";
  return endpoint.empty() ? std::nullopt : std::optional<std::string>(endpoint);
}

}  // namespace kiv::dispatch
