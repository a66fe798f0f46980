/*
 * Turns a declared role into a process. `role` finds the declaration, and `command_for` fills its
 * template and settles program, directory and environment. `spawn_session` and `run_bounded` both
 * go through these two, so the same rules hold whether the caller gets a running child or
 * collected output.
 */
#include "core/adapter/runtime.h"

#include "base/os/output.h"
#include "base/os/spawn.h"
#include "base/text/quote.h"
#include "core/adapter/identity_env.h"
#include "core/adapter/template_keys.h"

namespace kiv::adapter {
namespace {

RuntimeResult<std::optional<Path>> working_directory(const ManifestRuntime& runtime,
                                                     const SessionRole& role, const KeyMap& keys) {
  if (runtime.endpoint_id == protocol::engine_room_id) {
    const Path own = runtime.home.engine_room_cwd();
    // The role's directory is reported but never filled in, so a key without a value in it cannot
    // fail the launch.
    if (role.cwd) {
      os::report(
          "ER_CWD_FORCED: manifest role cwd {} IGNORED for the engine room — it always launches "
          "from its own sequestered dir {}",
          text::quote(*role.cwd), own);
    }
    return own;
  }
  if (role.cwd) return Path(KIV_TRY(fill_template(*role.cwd, keys)));
  return runtime.spawn_cwd;
}

}  // namespace

// The pointer leads into this runtime's own manifest, so it must not outlive the runtime or a
// change to its roles.
RuntimeResult<const SessionRole*> ManifestRuntime::role(std::string_view name) const {
  for (const NamedRole& declared : manifest.session.roles()) {
    if (declared.name == name) return &declared.role;
  }
  return missing_role(name);
}

RuntimeResult<os::Program> ManifestRuntime::command_for(const SessionRole& role,
                                                        KeyMap keys) const {
  inject_adapter_keys(keys, adapter_dir, adapter_name);
  os::Program program =
      KIV_TRY(program_of(KIV_TRY(fill_template_tokens(role.command, keys)), adapter_dir));
  program.cwd = KIV_TRY(working_directory(*this, role, keys));
  // Order matters, as a later entry overrides an earlier one. A bare name removes the variable,
  // `spawn_env` may set it again, and the recursion guard comes after both, so "1" wins over a "0"
  // from `spawn_env`.
  for (const std::string& name : role.env_remove) program.env.push_back({name});
  for (const auto& [name, value] : spawn_env) program.env.push_back({name, value});
  if (role.recursion_guard_env) program.env.push_back({*role.recursion_guard_env, "1"});
  // Comes last, so that an identity variable set through `spawn_env` is withheld too.
  withhold_identity(program);
  return program;
}

RuntimeResult<os::Child> ManifestRuntime::spawn_session(std::string_view role_name,
                                                        const KeyMap& keys) const {
  auto child = os::spawn(KIV_TRY(command_for(*KIV_TRY(role(role_name)), keys)));
  if (!child) return spawn_failed(child.error());
  return *std::move(child);
}

RuntimeResult<BoundedOutput> ManifestRuntime::run_bounded(std::string_view role_name, KeyMap keys,
                                                          const Bounds& bounds) const {
  const SessionRole& declared = *KIV_TRY(role(role_name));
  // `command_for` fills in only its own copy of the keys. The label below needs the adapter's keys
  // as well, or a command with {adapter_dir} would fail there.
  inject_adapter_keys(keys, adapter_dir, adapter_name);
  const os::Program program = KIV_TRY(command_for(declared, keys));
  return run_bounded_program(program, bounds, KIV_TRY(fill_template(declared.command, keys)));
}

}  // namespace kiv::adapter
