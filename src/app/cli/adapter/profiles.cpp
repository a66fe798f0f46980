// Making local profiles, and choosing the active one.
#include <unistd.h>

#include "app/cli/adapter/help.h"
#include "app/cli/adapter/verbs.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "core/adapter/active_profiles.h"
#include "core/adapter/local_profiles.h"

namespace kiv::cli {
namespace {

// On a terminal nothing is waited for: the profile starts empty.
Result<std::string> read_overlay(const std::optional<std::string>& file) {
  if (file) return os::read_text_file(*file);
  if (os::is_terminal(STDIN_FILENO)) return "";
  return os::read_text_to_end(STDIN_FILENO);
}

int cmd_adapter_create_profile(const Invocation& call) {
  const auto file = call.optional_text("--from");
  const auto overlay = read_overlay(file);
  if (!overlay) {
    return failed("ADAPTER_PROFILE_SOURCE:{}: {}", file.value_or("stdin"), overlay.error());
  }
  const std::string& parent = call.text("adapter");
  const std::string& name = call.text("name");
  const auto created = adapter::create_local_profile(call.home(), parent, name, *overlay);
  if (!created) {
    return failed("ADAPTER_PROFILE_CREATE_FAIL:{}:{}: {}", parent, name, created.error());
  }
  return succeeded("ADAPTER_PROFILE_CREATED:{}:{} (local)", parent, name);
}

int cmd_adapter_delete_profile(const Invocation& call) {
  const std::string& parent = call.text("adapter");
  const std::string& name = call.text("name");
  const auto deleted = adapter::delete_local_profile(call.home(), parent, name);
  if (!deleted) {
    return failed("ADAPTER_PROFILE_DELETE_FAIL:{}:{}: {}", parent, name, deleted.error());
  }
  return succeeded("ADAPTER_PROFILE_DELETED:{}:{}", parent, name);
}

int set_pointer(const Home& home, std::string_view option) {
  const auto binaries = adapter::set_active(home, option);
  if (!binaries) return failed("Could not set '{}' active: {}", option, binaries.error());
  os::println("{} is now the active profile for: {}.", option, text::join(*binaries, ", "));
  return 0;
}

int clear_pointer(const Home& home, std::string_view target) {
  const auto binaries = adapter::clear_active(home, target);
  if (!binaries) {
    return failed("Could not clear the active-profile pointer for '{}': {}", target,
                  binaries.error());
  }
  if (binaries->empty()) {
    os::println("No active-profile pointer was set for '{}'.", target);
  } else {
    os::println("Cleared the active-profile pointer for {} ({}).", target,
                text::join(*binaries, ", "));
  }
  return 0;
}

int cmd_adapter_use(const Invocation& call) {
  const std::string& target = call.text("target");
  return call.has("--clear") ? clear_pointer(call.home(), target)
                             : set_pointer(call.home(), target);
}

}  // namespace

Command adapter_create_profile_command() {
  return Command("create-profile", adapter_help::create_profile)
      .positional("adapter", "The parent adapter (must be registered)")
      .positional("name", "The local profile name (the `:<profile>` of the composite address)")
      .option("--from", "Read the overlay TOML from this file instead of stdin")
      .runs(cmd_adapter_create_profile);
}

Command adapter_delete_profile_command() {
  return Command("delete-profile", adapter_help::delete_profile)
      .positional("adapter")
      .positional("name")
      .runs(cmd_adapter_delete_profile);
}

Command adapter_use_command() {
  return Command("use", adapter_help::use)
      .positional("target", adapter_help::use_target)
      .flag("--clear", "Clear the pointer for `target` instead of setting it")
      .runs(cmd_adapter_use);
}

}  // namespace kiv::cli
