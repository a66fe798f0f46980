// A monic is a standing note that an endpoint holds. When something that reaches the endpoint
// matches one of its triggers, the note travels with it (monic_match.h). Each is a file in the
// endpoint's context; monic_store.h changes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::mail {

enum class TriggerKind { sender, content, json, user_input, agent_output };

// The help text that lists the kinds.
std::string trigger_kinds();

struct Trigger {
  TriggerKind kind = TriggerKind::sender;
  std::string pattern;
  bool regex = false;  // Otherwise a substring, in any case.

  bool operator==(const Trigger&) const = default;
};

enum class MonicOrigin { manual, knock_approve, clone };

struct Monic {
  std::string id;  // Also the name of its file.
  std::vector<Trigger> triggers;
  std::string text;
  std::uint64_t set_ms = 0;
  MonicOrigin origin = MonicOrigin::manual;

  bool operator==(const Monic&) const = default;
};

const json::Names<TriggerKind>& shape_of(json::For<TriggerKind>);
const json::Names<MonicOrigin>& shape_of(json::For<MonicOrigin>);
const json::Shape<Trigger>& shape_of(json::For<Trigger>);
const json::Shape<Monic>& shape_of(json::For<Monic>);

// The usual note: what this sender is to the endpoint.
Monic monic_about(std::string sender, std::string text, std::uint64_t set_ms, MonicOrigin origin);

// None when the file is unreadable or damaged. The earlier form, with a "peer", is read too.
std::optional<Monic> read_record(const Path& file);
// Creates the directory if need be.
Result<> write_record(const Path& file, const Monic& monic);

struct MonicEntry {
  std::string name;
  std::optional<Monic> monic;  // None when the file is unreadable or damaged.

  bool operator==(const MonicEntry&) const = default;
};

// By name; none when the directory cannot be listed.
std::vector<MonicEntry> read_entries(const Path& directory);

// Only computed: the endpoint may have no context yet.
Path monics_dir_at(const Path& tracked_dir, const EndpointId& endpoint);

// Those that can be read, by id. A name that breaks the id rule has none.
std::vector<Monic> read_monics_at(const Home& home, const PerchName& endpoint);

}  // namespace kiv::mail
