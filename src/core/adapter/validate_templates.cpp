// Finds at registration what would otherwise show only when a role is first run.
#include <algorithm>
#include <span>

#include "base/os/output.h"
#include "core/adapter/command_template.h"
#include "core/adapter/manifest.h"
#include "core/adapter/template_keys.h"

namespace kiv::adapter {
namespace {

// Never launched, so manifests that still give it dead keys may register.
constexpr std::string_view retired_role = "psyche_init";

// Handed to the formatter as an argument, so its single braces print as they stand; in a format
// string they would have to be doubled.
constexpr std::string_view unterminated =
    "unterminated `{` — every placeholder needs a closing `}`";

// Gathers the keys from the command, the working directory and the declared list, and only reports
// what it finds. It returns nothing, so a dead key here cannot stop a registration.
void warn_of_dead_keys(std::string_view adapter_name, const SessionRole& role) {
  const std::string cwd = role.cwd.value_or("");
  auto keys = placeholder_keys(role.command);
  std::ranges::copy(placeholder_keys(cwd), std::back_inserter(keys));
  std::ranges::copy(role.keys, std::back_inserter(keys));

  for (const std::string& key : keys) {
    if (is_fillable_key_for_role(retired_role, key)) continue;
    os::report(
        "MANIFEST_DEAD_KEY:{}: [session.{}] references `{{{}}}`, not a fillable key — this role is "
        "retired (never spawned); remove the dead reference",
        adapter_name, retired_role, key);
  }
  if (has_unterminated_placeholder(role.command) || has_unterminated_placeholder(cwd)) {
    os::report(
        "MANIFEST_DEAD_KEY:{}: [session.{}] has an unterminated `{{` — this role is retired (never "
        "spawned); fix or remove the template",
        adapter_name, retired_role);
  }
}

// The open brace is tested first, so that it is reported as such and not as an unknown key. Which
// keys pass depends on the role: `{notif_body}` is accepted for `notif` and refused for `signoff`.
// A variable from [env], such as `{DEMO_HOME}`, is not accepted in a role's template.
ManifestResult<> check_role_template(std::string_view role_name, std::string_view field,
                                     std::string_view source) {
  if (has_unterminated_placeholder(source)) {
    return manifest_invalid("[session.{}] {}: {}", role_name, field, unterminated);
  }
  for (const std::string& key : placeholder_keys(source)) {
    if (is_fillable_key_for_role(role_name, key)) continue;
    return manifest_invalid(
        "[session.{}] {}: `{{{}}}` is not a substitution key kiv-core can fill for this role — "
        "retired or misspelled? (`adapter add`/`update` refuses it before registering)",
        role_name, field, key);
  }
  return {};
}

ManifestResult<> check_role(std::string_view name, const SessionRole& role,
                            const toml::Map<EnvVar>& env) {
  KIV_TRY(check_role_template(name, "command", role.command));
  if (role.cwd) KIV_TRY(check_role_template(name, "cwd", *role.cwd));

  for (const std::string& key : role.keys) {
    if (is_fillable_key_for_role(name, key)) continue;
    return manifest_invalid(
        "[session.{}] keys: declared `{{{}}}` is not a substitution key kiv-core can fill for this "
        "role",
        name, key);
  }
  for (const std::string& removed : role.env_remove) {
    const auto variable = env.find(removed);
    // Only a `read` variable conflicts. Removing a name that [env] does not mention, or one that
    // it injects, is allowed: with DEMO_ID injected and DEMO_HOME read, a role may strip the first
    // but not the second.
    if (variable == env.end() || variable->second.direction != EnvDirection::read) continue;
    return manifest_invalid(
        "[session.{0}] env_remove strips `{1}`, but [env.{1}] is direction = \"read\" (captured + "
        "threaded onto the spawn env) — a var cannot be both stripped and threaded",
        name, removed);
  }
  return {};
}

// An [env] value belongs to no single role, so only the keys common to all roles pass: `{id}`
// does, `{notif_body}` does not. This holds for the fallback of a `read` variable too.
ManifestResult<> check_env_value(std::string_view name, std::string_view value) {
  if (has_unterminated_placeholder(value)) {
    return manifest_invalid("[env.{}] value: {}", name, unterminated);
  }
  for (const std::string& key : placeholder_keys(value)) {
    if (is_known_key(key)) continue;
    return manifest_invalid(
        "[env.{}] value: `{{{}}}` is not a substitution key kiv-core can fill (retired or "
        "misspelled?)",
        name, key);
  }
  return {};
}

// The keys a shell's two templates are filled with. A waker runs while its shell is offline: it is
// given no perch, and its `{link_token}` is a fresh value that no link holds, so that a waker
// written for one still starts.
// Constants, so that no run of kiv builds them as it starts.
struct ShellTemplate {
  std::string_view field;
  std::string_view program;
  std::string_view fillable;  // As said to the user.
  // Decides what passes, while `fillable` is only message text. Change both together, or the error
  // will list the wrong keys. The span owns nothing and must view an array that lives as long as
  // the program.
  std::span<const std::string_view> keys;
};

// A list of its own, because the role keys do not fit: `perch_dir` is not among them, and
// `session_id`, which is, cannot be used in a shell's template.
constexpr std::string_view spawn_keys[] = {"id", "adapter_name", "perch_dir", "adapter_dir",
                                           "link_token"};
constexpr ShellTemplate spawn_template{
    "spawn", "a shell", "{id}, {adapter_name}, {perch_dir}, {adapter_dir} and {link_token}",
    spawn_keys};
constexpr std::string_view waker_keys[] = {"id", "adapter_name", "adapter_dir", "link_token"};
constexpr ShellTemplate waker_template{
    "wake_command", "a waker",
    "{id}, {adapter_name}, {adapter_dir} and {link_token}, a value no link holds", waker_keys};

ManifestResult<> check_shell_template(const ShellTemplate& form, std::string_view source) {
  if (has_unterminated_placeholder(source)) {
    return manifest_invalid("[shell] {}: {}", form.field, unterminated);
  }
  for (const std::string& key : placeholder_keys(source)) {
    if (std::ranges::find(form.keys, key) != form.keys.end()) continue;
    return manifest_invalid(
        "[shell] {}: `{{{}}}` is not a substitution key kiv-core can fill for {} (it can fill {})",
        form.field, key, form.program, form.fillable);
  }
  return {};
}

}  // namespace

// The first error ends the check, but a warning about the retired role does not. Roles come in the
// order that roles() gives, so a fault in `self` or `resume` returns before that warning is
// printed, while one in `signoff` returns after it.
ManifestResult<> Manifest::validate_templates() const {
  for (const auto& [name, role] : session.roles()) {
    if (name == retired_role) {
      warn_of_dead_keys(adapter.name, role);
    } else {
      KIV_TRY(check_role(name, role, env));
    }
  }
  for (const auto& [name, variable] : env) {
    // Without a value there is no template to check; validate() is what insists on one for
    // injected variables.
    if (variable.value) KIV_TRY(check_env_value(name, *variable.value));
  }
  if (shell) KIV_TRY(check_shell_template(spawn_template, shell->spawn));
  // The waker is optional, whereas `spawn` is checked for every declared shell.
  if (shell && shell->wake_command) {
    KIV_TRY(check_shell_template(waker_template, *shell->wake_command));
  }
  return {};
}

}  // namespace kiv::adapter
