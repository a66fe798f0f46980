// A manifest's [shell]: a program that agents drive, launched for an owner endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/toml/fwd.h"
#include "base/toml/value.h"

namespace kiv::adapter {

// Laxest first. `remembered` lets the user grant for good; `always` asks every time.
enum class ShellApproval { none, remembered, always };
// Where the shell is offered for instantiation.
enum class Broadcast { subnet, same_node, none };
// How commands reach the shell.
enum class CommandReceipt { http, standard_input, relay };
// What a spawn at the cap does. Approving one does not raise the cap.
enum class OverCap { reject, approve };

const toml::Names<ShellApproval>& shape_of(toml::For<ShellApproval>);
const toml::Names<Broadcast>& shape_of(toml::For<Broadcast>);
const toml::Names<CommandReceipt>& shape_of(toml::For<CommandReceipt>);
const toml::Names<OverCap>& shape_of(toml::For<OverCap>);

// [shell.capabilities.<op>]: one command that an agent may send.
struct ShellCapability {
  std::vector<std::string> args;  // Their names, by position.
  ShellApproval require_approval = ShellApproval::none;
  std::optional<std::string> class_key;  // Narrows the grant that an approval may write.

  bool operator==(const ShellCapability&) const = default;
};

// The payload types that the shell may send to its owner.
struct Sensory {
  std::vector<std::string> types;

  bool operator==(const Sensory&) const = default;
};

// The payload types that an agent may push to the shell.
struct Drive {
  std::vector<std::string> types;

  bool operator==(const Drive&) const = default;
};

// An opaque byte stream between owner and shell, opened with their link.
struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;  // Only a label.

  bool operator==(const Tunnel&) const = default;
};

struct Shell {
  std::string spawn;       // A template.
  bool ephemeral = false;  // Keeps no perch and no history once closed.
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;  // Sent to the program when its link breaks.
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;                  // Online whenever its owner is.
  std::optional<std::string> wake_command;  // Runs while the shell is offline; exits to wake it.
  bool can_shutdown = false;                // May suspend its owner.
  ShellApproval require_approval = ShellApproval::none;  // A floor, for each spawn.
  std::optional<std::uint32_t> max_instances_per_owner;  // Offline instances count too.
  OverCap over_cap = OverCap::reject;
  toml::Map<ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;

  bool operator==(const Shell&) const = default;
};

}  // namespace kiv::adapter
