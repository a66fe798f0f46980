// An adapter's manifest.toml: how to host, drive, update and supervise one agent program or shell.
// A manifest is a plain value. toml::name_of (base/toml/names.h) spells its enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml/fwd.h"
#include "base/toml/value.h"
#include "core/adapter/delivery_tables.h"    // IWYU pragma: export
#include "core/adapter/manifest_error.h"     // IWYU pragma: export
#include "core/adapter/session_table.h"      // IWYU pragma: export
#include "core/adapter/shell_table.h"        // IWYU pragma: export
#include "core/adapter/transcript_tables.h"  // IWYU pragma: export
#include "core/adapter/update_table.h"       // IWYU pragma: export

namespace kiv::adapter {

// A harness hosts agents; a shell is driven by them.
enum class AdapterKind { harness, shell };
// Whether we set the variable in a session, or take it from there.
enum class EnvDirection { inject, read };
// Whether the session id is found after the spawn, or handed to the program.
enum class SessionIdSource { post_spawn, uuid_inject };
// Whether the service runs from the daemon's start, or from the adapter's first shell bind.
enum class ServiceStart { boot, bind };

const toml::Names<AdapterKind>& shape_of(toml::For<AdapterKind>);
const toml::Names<ServiceStart>& shape_of(toml::For<ServiceStart>);

// [adapter]
struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::harness;
  std::string version;
  std::string min_kiv_core_version;  // See version_floor.h.
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::optional<std::string> web_short_path;  // A served alias of the adapter's web root.
  std::optional<std::string> docs_dir;        // Relative to the adapter's directory.
  std::vector<std::string> host_binaries;     // The agent programs that it hosts, by file name.

  bool operator==(const Adapter&) const = default;
};

// [hooks.<event>]. The agent program runs these, not we.
struct Hook {
  std::string fires;
  std::vector<std::string> reads;  // Fields of the event's payload.
  bool can_inject = false;         // Whether it can put context before the agent.

  bool operator==(const Hook&) const = default;
};

// [env.<VAR>]
struct EnvVar {
  EnvDirection direction = EnvDirection::inject;
  std::optional<std::string> value;  // The template to inject, or the fallback of a read.
  std::optional<std::string> channel;

  bool operator==(const EnvVar&) const = default;
};

// [identity]
struct Identity {
  SessionIdSource session_id_source = SessionIdSource::post_spawn;
  std::optional<std::string> parent_ancestor_name;  // Anchors the process tree if there is no id.

  bool operator==(const Identity&) const = default;
};

// [service]: a program that the daemon keeps running for the adapter.
struct Service {
  std::string command;
  ServiceStart start = ServiceStart::boot;
  std::uint64_t stop_grace_ms = 30'000;

  bool operator==(const Service&) const = default;
};

struct Manifest {
  Adapter adapter;
  toml::Map<Hook> hooks;
  Session session;
  toml::Map<EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<Io> io;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Service> service;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;  // Present exactly when the adapter is of kind shell.
  toml::Table profiles;        // Shipped overlays, as they were written.
  toml::Table strings;         // The author's own data.
  std::vector<Hint> hints;     // The first that matches wins.

  // Reads and validates. Unknown keys are skipped, so that a manifest written for a later release
  // still loads.
  static ManifestResult<Manifest> from_toml_str(std::string_view text);

  // The keys that loading skips, such as "[adapter].colour". Empty if the text is not TOML.
  static std::vector<std::string> unknown_keys(std::string_view text);

  // For laying a profile over a manifest. Reading a value does not validate it.
  toml::Value to_value() const;
  static ManifestResult<Manifest> from_value(const toml::Value& value);

  // The first rule that the tables break, alone or among themselves.
  ManifestResult<> validate() const;

  // For registration: the first placeholder, in a role's templates or a shell's spawn or waker,
  // that could never be filled. Those of the role that is never launched only draw warnings on
  // standard error.
  ManifestResult<> validate_templates() const;

  bool operator==(const Manifest&) const = default;
};

// As messages and listings show them: "Harness", "Remembered", "Reject".
std::string display_name(AdapterKind kind);
std::string display_name(ShellApproval approval);
std::string display_name(OverCap over_cap);

}  // namespace kiv::adapter
