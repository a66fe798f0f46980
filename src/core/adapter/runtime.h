// Runs the short-lived roles of a manifest: a psyche's turn, an echo, a notification. The roles
// that live in a pseudo-terminal are started by the broker.
//
//   const ManifestRuntime runtime{.home = home, .manifest = manifest, .adapter_dir = dir};
//   runtime.run_bounded("echo_commune", keys, {.budget = 90s, .input = commune});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/child.h"
#include "core/adapter/bounded_command.h"  // IWYU pragma: export
#include "core/adapter/manifest.h"
#include "core/home/home.h"

namespace kiv::adapter {

// A plain value that holds no process, so any threads may share one.
struct ManifestRuntime {
  Home home;
  Manifest manifest;                        // The merged view.
  std::optional<Path> adapter_dir;          // Fills {adapter_dir}, and may hold the program.
  std::optional<std::string> adapter_name;  // Fills {adapter_name}.
  std::optional<Path> spawn_cwd;            // For a role that declares no `cwd`.
  std::optional<std::string> endpoint_id;   // The engine room always runs in its own directory.
  KeyMap spawn_env;                         // Set on every role's process.

  // Never null. It borrows from the manifest.
  RuntimeResult<const SessionRole*> role(std::string_view name) const;

  // The caller's keys win over the adapter's. No role is given an identity (identity_env.h).
  RuntimeResult<os::Program> command_for(const SessionRole& role, KeyMap keys) const;

  // With its streams on the null device. To fire and forget, drop the Child: it is still reaped.
  RuntimeResult<os::Child> spawn_session(std::string_view role_name, const KeyMap& keys) const;

  RuntimeResult<BoundedOutput> run_bounded(std::string_view role_name, KeyMap keys,
                                           const Bounds& bounds) const;
};

}  // namespace kiv::adapter
